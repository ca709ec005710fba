/*
 * Holds the fixed answers for the built-in blocks and finds them by name. The rows set neither
 * steps nor another handler, so a row run as a definition gives its class code, size and generic
 * flag, and 0 for the rest. FillRows copies name, class code and size into a placeholder, with
 * generic left false, for a block that no family defines.
 */
#include "blocks/builtin_block_table.h"

namespace velmora {

// Name, class code, instance bytes, command 9.
const BlockDef kBuiltinBlockTable[kBuiltinBlockCount] = {
    {"SIG_GEN", 1, 16},          {"RS", 2, 1},
    {"SR", 3, 1},                {"R_TRIG", 4, 1},
    {"F_TRIG", 5, 1},            {"CTU", 6, 4},
    {"CTD", 7, 4},               {"CTUD", 8, 4},
    {"TON", 9, 12},              {"TOF", 10, 12},
    {"TP", 11, 12},              {"SEMA", 12, 1},
    {"CMP", 13, 4},              {"STACKINT", 14, 524},
    {"DERIVATE", 15, 20},        {"HYSTER", 16, 1},
    {"AVERAGE", 17, 536},        {"LIM_ALRM", 18, 2},
    {"BLINK", 19, 12},           {"INTEGRAL", 20, 8},
    {"SERIO", 21, 48},           {"UNPACK8", 22, 0, true},
    {"TOFR", 23, 12},            {"TPR", 24, 12},
    {"PLS", 25, 12},             {"FLIPFLOP", 26, 2},
    {"RAMP", 27, 20},            {"BLINKA", 28, 12},
    {"DTAT", 29, 12},            {"DTEVERY", 30, 16},
    {"FIFO", 31, 24, true},      {"LIFO", 32, 24, true},
    {"ALARM_M", 33, 1},          {"ALARM_A", 34, 1},
    {"LOGFILECSV", 35, 2},       {"TMU", 36, 12},
    {"TMD", 37, 12},             {"MBSLAVEUDP", 38, 4},
    {"MBSLAVERTU", 39, 600},     {"SIGPLAY", 40, 32},
    {"ISFCSTEP", 41, 12},        {"ISFCINITSTEP", 42, 12},
    {"AVERAGEL", 43, 1056},      {"CURVELIN", 44, 0, true},
    {"SURFLIN", 45, 0, true},    {"DTCURDATETIME", 46, 0, true},
    {"MBSLAVEUDPEX", 47, 4},     {"MBSLAVERTUEX", 48, 600},
    {"MBMASTERTCP", 50, 332, true}, {"MBMASTERRTU", 51, 332, true},
    {"TMUSEC", 52, 12},          {"MBSLAVETCP", 53, 17196, true},
    {"HYSTERACC", 54, 24},       {"SERIO_B", 55, 48, true},
    {"MBSLAVERTUEXD", 56, 600},  {"MBSLAVETCPEX", 57, 17196, true},
    {"FILTERORDER1", 58, 4},     {"PWM", 59, 12},
    {"MBSLAVELASTREQ", 0, 0, true},
};

// FillRows dereferences the result unchecked, so every name in kBuiltinBlockNames needs a row in
// the table.
const BlockDef* FindBuiltinBlockRow(std::string_view name) {
  for (const BlockDef& row : kBuiltinBlockTable) {
    // Whole names are compared: CTUD passes over the CTU row and finds class code 8 with 4
    // instance bytes.
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace velmora
