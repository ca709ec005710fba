#include "vm/operand_counts.h"

#include <array>

namespace velmora {
namespace {

struct FunctionRow {
  uint16_t number;
  uint16_t operands;
};

// Every function number that reads operands, with its list; # marks a
// constant word of the code (a type code, a variable index of any type, an
// array's element count). Numbers not listed read nothing.
constexpr FunctionRow kFunctionRows[] = {
    {1, 2},  // result, x REAL
    {2, 2},  // result, x REAL
    {3, 2},  // result, x REAL
    {4, 2},  // result, x REAL
    {5, 2},  // result, x REAL
    {6, 3},  // result, x REAL, n DINT
    {7, 2},  // result, x REAL
    {8, 2},  // result, x REAL
    {9, 2},  // result, x REAL
    {10, 2},  // result, x REAL
    {11, 2},  // result, x REAL
    {12, 3},  // result, x REAL, y REAL
    {13, 3},  // result, type#, var#
    {14, 7},  // result, socket DINT, n DINT, address#, address count#, data#, data count#
    {15, 7},  // result, socket DINT, n DINT, address#, address count#, data#, data count#
    {20, 3},  // result, a DWORD, b DWORD
    {21, 4},  // result, min DINT, x DINT, max DINT
    {22, 3},  // result, a DINT, b DINT
    {23, 3},  // result, a DINT, b DINT
    {24, 3},  // result, a DINT, b DINT
    {25, 6},  // result, k DINT, in0 .. in3 DINT
    {26, 10},  // result, k DINT, in0 .. in7 DINT
    {27, 2},  // result, a DWORD
    {28, 3},  // result, a DWORD, b DWORD
    {29, 2},  // result, n DINT
    {30, 3},  // result, a DWORD, n DWORD
    {31, 3},  // result, a DWORD, n DWORD
    {32, 4},  // result, g BOOL, in0 DINT, in1 DINT
    {33, 3},  // result, a DWORD, n DWORD
    {34, 3},  // result, a DWORD, n DWORD
    {35, 3},  // result, a DWORD, b DWORD
    {36, 2},  // result, a DINT
    {40, 3},  // result, s STRING, p DINT
    {41, 2},  // result, code DINT
    {42, 4},  // result, s STRING, n DINT, p DINT
    {43, 3},  // result, s STRING, pattern STRING
    {44, 4},  // result, s STRING, insert STRING, p DINT
    {45, 3},  // result, s STRING, n DINT
    {46, 4},  // result, s STRING, n DINT, p DINT
    {47, 2},  // result, s STRING
    {48, 5},  // result, s STRING, insert STRING, n DINT, p DINT
    {49, 3},  // result, s STRING, n DINT
    {60, 3},  // result, id DINT, n DINT
    {61, 3},  // result, id DINT, i DINT
    {62, 4},  // result, id DINT, i DINT, v DINT
    {63, 2},  // result, kind DINT
    {70, 2},  // result, path STRING
    {71, 2},  // result, path STRING
    {72, 2},  // result, file DINT
    {73, 2},  // result, file DINT
    {74, 3},  // result, file DINT, v DINT
    {75, 3},  // result, file DINT, s STRING
    {76, 2},  // result, file DINT
    {77, 2},  // result, file DINT
    {78, 2},  // result, v DINT
    {79, 2},  // result, v DINT
    {80, 6},  // result, format STRING, four DINT values
    {81, 3},  // result, a WORD, n WORD
    {82, 3},  // result, a WORD, n WORD
    {83, 3},  // result, a WORD, n WORD
    {84, 3},  // result, a WORD, n WORD
    {85, 3},  // result, a BYTE, n BYTE
    {86, 3},  // result, a BYTE, n BYTE
    {87, 3},  // result, a BYTE, n BYTE
    {88, 3},  // result, a BYTE, n BYTE
    {89, 2},  // result, s STRING
    {90, 2},  // result, v DINT
    {91, 2},  // result, on BOOL
    {92, 3},  // result, y REAL, x REAL
    {93, 2},  // result, s STRING
    {94, 4},  // result, code DINT, argument DINT, position DINT
    {95, 9},  // result, type#, source#, source count#, target#, target count#, source start DINT,
              // target start DINT, n DINT
    {96, 3},  // result, a WORD, b WORD
    {97, 3},  // result, a WORD, b WORD
    {98, 3},  // result, a WORD, b WORD
    {99, 2},  // result, a WORD
    {100, 3},  // result, a BYTE, b BYTE
    {101, 3},  // result, a BYTE, b BYTE
    {102, 3},  // result, a BYTE, b BYTE
    {103, 2},  // result, a BYTE
    {104, 7},  // result, type#, array#, array count#, var#, offset DINT, swap BOOL
    {105, 7},  // result, type#, array#, array count#, var#, offset DINT, swap BOOL
    {106, 2},  // result, x LREAL
    {107, 2},  // result, x LREAL
    {108, 2},  // result, x LREAL
    {109, 2},  // result, x LREAL
    {110, 2},  // result, x LREAL
    {111, 2},  // result, x LREAL
    {112, 3},  // result, y LREAL, x LREAL
    {113, 2},  // result, selector DINT
    {114, 3},  // result, x LREAL, y LREAL
    {115, 2},  // result, x LREAL
    {116, 2},  // result, x LREAL
    {117, 2},  // result, x LREAL
    {118, 1},  // result
    {119, 1},  // result
    {120, 2},  // result, date DINT
    {121, 2},  // result, date DINT
    {122, 2},  // result, date DINT
    {123, 2},  // result, t DINT
    {124, 2},  // result, t DINT
    {125, 2},  // result, t DINT
    {126, 2},  // result, t DINT
    {132, 3},  // result, x REAL, y REAL
    {133, 3},  // result, x LREAL, y LREAL
    {134, 10},  // result, type#, array#, array count#, start DINT, n DINT, shifts DINT, right BOOL,
                // rotate BOOL, fill BOOL
    {135, 2},  // result, stop BOOL
    {136, 2},  // result, pause BOOL
    {137, 4},  // result, s#, array#, array count#
    {138, 5},  // result, array#, array count#, s#, n DINT
    {139, 4},  // result, s#, array#, array count#
    {140, 5},  // result, array#, array count#, s#, n DINT
    {141, 4},  // result, s#, array#, array count#
    {142, 5},  // result, array#, array count#, s#, n DINT
    {143, 2},  // result, name STRING
    {144, 3},  // result, type#, var#
    {145, 2},  // result, handle DINT
    {146, 2},  // result, handle DINT
    {147, 2},  // result, handle DINT
    {148, 3},  // result, port DINT, backlog DINT
    {149, 2},  // result, listener DINT
    {150, 2},  // result, socket DINT
    {151, 4},  // result, socket DINT, n DINT, s STRING
    {152, 4},  // result, socket DINT, n DINT, s STRING
    {153, 3},  // result, host STRING, port DINT
    {154, 2},  // result, socket DINT
    {155, 2},  // result, socket DINT
    {156, 2},  // result, on BOOL
    {157, 6},  // result, x REAL, x1 REAL, x2 REAL, y1 REAL, y2 REAL
    {158, 3},  // result, recipe DINT, column DINT
    {159, 8},  // result, array#, array count#, s#, offset DINT, n DINT, zero-ended BOOL, counted BOOL
    {160, 8},  // result, array#, array count#, s#, offset DINT, n DINT, zero-ended BOOL, counted BOOL
    {161, 4},  // result, type#, array#, count#
    {162, 2},  // result, w WORD
    {163, 2},  // result, w WORD
    {164, 2},  // result, d DWORD
    {165, 2},  // result, d DWORD
    {166, 3},  // result, high BYTE, low BYTE
    {167, 3},  // result, high WORD, low WORD
    {168, 9},  // result, b0 .. b7 BOOL
    {169, 5},  // result, type#, source#, bit DINT, value BOOL
    {170, 4},  // result, type#, var#, bit DINT
    {171, 2},  // result, format STRING
    {172, 4},  // result, type#, file DINT, var#
    {173, 4},  // result, type#, file DINT, var#
    {174, 2},  // result, path STRING
    {175, 2},  // result, table DINT
    {176, 2},  // result, id DINT
    {177, 3},  // result, signal DINT, t TIME
    {178, 2},  // result, path STRING
    {179, 2},  // result, path STRING
    {180, 3},  // result, source STRING, target STRING
    {181, 2},  // result, path STRING
    {182, 3},  // result, old STRING, new STRING
    {183, 2},  // result, port DINT
    {184, 5},  // result, text STRING, port DINT, address#, address count#
    {185, 6},  // result, socket DINT, n DINT, address#, address count#, s STRING
    {186, 6},  // result, socket DINT, n DINT, address#, address count#, s STRING
    {187, 4},  // result, type#, var#, bit DINT
    {188, 5},  // result, type#, var#, bit DINT, value BOOL
    {189, 3},  // result, type#, var#
    {190, 4},  // result, type#, var#, date DINT
    {191, 3},  // result, type#, var#
    {192, 4},  // result, type#, var#, time DINT
    {193, 3},  // result, type#, var#
    {194, 4},  // result, type#, name STRING, default#
    {195, 4},  // result, type#, name STRING, value#
    {196, 5},  // result, type#, var#, width DINT, decimals DINT
    {197, 2},  // result, file DINT
    {198, 3},  // result, separator STRING, decimal point STRING
    {200, 2},  // result, x REAL
    {201, 2},  // result, x REAL
    {202, 2},  // result, x LREAL
    {203, 2},  // result, x LREAL
    {204, 2},  // result, x LREAL
    {205, 2},  // result, s STRING
    {206, 3},  // result, a LWORD, n LWORD
    {207, 3},  // result, a LWORD, n LWORD
    {208, 3},  // result, a LWORD, n LWORD
    {209, 3},  // result, a LWORD, n LWORD
    {210, 3},  // result, a LWORD, b LWORD
    {211, 3},  // result, a LWORD, b LWORD
    {212, 3},  // result, a LWORD, b LWORD
    {213, 2},  // result, a LWORD
    {214, 5},  // result, socket DINT, n DINT, array#, array count#
    {215, 5},  // result, socket DINT, n DINT, array#, array count#
    {216, 2},  // result, path STRING
    {217, 2},  // result, path STRING
    {218, 6},  // result, vendor STRING, product STRING, revision STRING, values#, value count#
    {219, 3},  // result, type#, var#
    {220, 6},  // result, type#, target#, source#, flags BOOL, stamps BOOL
};

constexpr uint16_t kHighestFunction = 221;

constexpr std::array<uint16_t, kHighestFunction + 1> MakeFunctionCounts() {
  std::array<uint16_t, kHighestFunction + 1> counts{};
  for (const FunctionRow& row : kFunctionRows) counts[row.number] = row.operands;
  return counts;
}

constexpr std::array<uint16_t, kHighestFunction + 1> kFunctionCounts = MakeFunctionCounts();

struct BlockRow {
  std::string_view name;
  uint16_t parameters;
};

// The built-in blocks, then the library table's blocks. An array parameter
// takes two words (variable index and element count) and a block of a
// generic type starts with a type word; both are counted.
constexpr BlockRow kBlockRows[] = {
    {"R_TRIG", 2},
    {"F_TRIG", 2},
    {"RS", 3},
    {"SR", 3},
    {"CTU", 5},
    {"CTD", 5},
    {"CTUD", 8},
    {"CMP", 5},
    {"SEMA", 3},
    {"TON", 4},
    {"TOF", 4},
    {"TP", 4},
    {"BLINK", 3},
    {"STACKINT", 8},
    {"SERIO", 8},
    {"SERIO_B", 13},
    {"AVERAGE", 4},
    {"HYSTER", 4},
    {"LIM_ALRM", 7},
    {"INTEGRAL", 7},
    {"DERIVATE", 4},
    {"FILTERORDER1", 3},
    {"PWM", 6},
    {"SIG_GEN", 7},
    {"RAMP", 6},
    {"CURVELIN", 8},
    {"SURFLIN", 11},
    {"UNPACK8", 9},
    {"TOFR", 5},
    {"TPR", 5},
    {"PLS", 3},
    {"FLIPFLOP", 3},
    {"BLINKA", 4},
    {"DTAT", 7},
    {"DTCURDATETIME", 10},
    {"DTEVERY", 4},
    {"FIFO", 13},
    {"LIFO", 13},
    {"ALARM_M", 5},
    {"ALARM_A", 4},
    {"LOGFILECSV", 6},
    {"TMU", 5},
    {"TMUSEC", 5},
    {"TMD", 5},
    {"MBSLAVEUDP", 5},
    {"MBSLAVEUDPEX", 6},
    {"MBSLAVERTU", 4},
    {"MBSLAVERTUEX", 5},
    {"MBSLAVERTUEXD", 10},  // the eleventh word only when the count gives it
    {"SIGPLAY", 7},
    {"ISFCSTEP", 6},
    {"ISFCINITSTEP", 6},
    {"AVERAGEL", 4},
    {"HYSTERACC", 4},
    {"MBMASTERTCP", 17},
    {"MBMASTERRTU", 16},
    {"MBSLAVETCP", 3},
    {"MBSLAVETCPEX", 5},
    {"MBSLAVELASTREQ", 5},
    {"TXBMANAGER", 2},
    {"TXBAPPEND", 4},
    {"TXBAPPENDLINE", 3},
    {"TXBAPPENDTXB", 3},
    {"TXBAPPENDEOL", 2},
    {"TXBCLEAR", 2},
    {"TXBCOPY", 3},
    {"TXBFREE", 2},
    {"TXBGETDATA", 4},
    {"TXBLASTERROR", 1},
    {"TXBGETLENGTH", 2},
    {"TXBGETLINE", 3},
    {"TXBGETSTRING", 2},
    {"TXBNEW", 1},
    {"TXBNEWSTRING", 2},
    {"TXBREADFILE", 2},
    {"TXBREWIND", 2},
    {"TXBSETDATA", 4},
    {"TXBSETSTRING", 3},
    {"TXBWRITEFILE", 3},
    {"TXBANSITOUTF8", 2},
    {"TXBUTF8TOANSI", 2},
    {"TXBSENDTCP", 3},
    {"TXBRCVTCP", 3},
    {"XMLMANAGER", 3},
    {"XMLADDCHILD", 3},
    {"XMLCHECKTAGNAME", 3},
    {"XMLFIRSTCHILD", 3},
    {"XMLFREEDOC", 2},
    {"XMLLASTERROR", 1},
    {"XMLGETSYBVALUE", 3},
    {"XMLGETTAGATTRIB", 5},
    {"XMLGETTAGCONT", 4},
    {"XMLGETTAGCONTT", 2},
    {"XMLGETTAGNAME", 2},
    {"XMLNEWDOC", 2},
    {"XMLNEXTCHILD", 4},
    {"XMLPARSEDOCFILE", 2},
    {"XMLPARSEDOCTXB", 2},
    {"XMLSETSYBVALUE", 4},
    {"XMLSETTAGATTRIB", 5},
    {"XMLSETTAGCONT", 4},
    {"XMLSETTAGCONTT", 3},
    {"XMLWRITEDOCFILE", 3},
    {"XMLWRITEDOCTXB", 3},
    {"XMLGETPARENT", 2},
    {"HMINEWMENU", 3},
    {"HMINEWMENUITEM", 4},
    {"HMIDELMENU", 2},
    {"HMIRENAMEMENU", 3},
    {"HMIMENU", 9},
    {"ARCOUNT", 6},
    {"ARFIND", 6},
    {"ARFILL", 5},
    {"ARMIN", 4},
    {"ARMAX", 4},
    {"ARSORT", 4},
    {"PID", 23},
    {"CTUR", 5},
    {"CTDR", 5},
    {"CTUDR", 8},
    {"COM_CLOSE", 1},
    {"COM_OPEN", 6},
    {"COM_RECV", 6},
    {"COM_SEND", 6},
    {"COM_SENDSTRING", 4},
};

}  // namespace

uint16_t StdFunctionOperandCount(uint16_t number) {
  return number <= kHighestFunction ? kFunctionCounts[number] : 0;
}

uint16_t BlockOperandCount(std::string_view name) {
  for (const BlockRow& row : kBlockRows) {
    if (row.name == name) return row.parameters;
  }
  return 0;
}

}  // namespace velmora
