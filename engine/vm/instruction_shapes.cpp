/*
 * Maps an opcode to the letters that describe its operand words and, from those letters, measures
 * an instruction. The pairs are listed family by family for reading; at compile time they are
 * spread into an array indexed by opcode, so a lookup is one bounds test and one load.
 * InstructionWords fetches the letters of the opcode at the front of the code and adds up their
 * sizes, reading the code again just for the count words that some instructions carry. A null
 * string marks an invalid opcode and ends in a length of 0, which no valid instruction has.
 */
#include "vm/instruction_shapes.h"

#include <array>

namespace velmora {
namespace {

// One opcode with its operand letters, in the order in which the words follow the opcode. An 'n'
// needs a letter after it, since InstructionWords steps over that letter together with the count.
struct Shape {
  uint16_t opcode;
  const char* operands;
};

// Written from the instruction-set tables, family by family.
constexpr Shape kShapes[] = {
    // Arithmetic: negate, multiply, divide, add, subtract; plain and checked.
    {1, "dd"}, {110, "dd"}, {2, "dd"}, {111, "dd"}, {289, "ll"}, {288, "ll"}, {321, "ll"}, {320, "ll"},
    {349, "ww"}, {348, "ww"}, {377, "bb"}, {376, "bb"},
    {4, "ddd"}, {113, "ddd"}, {5, "ddd"}, {114, "ddd"}, {291, "lll"}, {290, "lll"}, {323, "lll"}, {322, "lll"},
    {351, "www"}, {350, "www"}, {379, "bbb"}, {378, "bbb"},
    {6, "ddd"}, {115, "ddd"}, {7, "ddd"}, {116, "ddd"}, {293, "lll"}, {292, "lll"}, {325, "lll"}, {324, "lll"},
    {353, "www"}, {352, "www"}, {381, "bbb"}, {380, "bbb"},
    {8, "ddd"}, {117, "ddd"}, {9, "ddd"}, {118, "ddd"}, {295, "lll"}, {294, "lll"}, {327, "lll"}, {326, "lll"},
    {355, "www"}, {354, "www"}, {383, "bbb"}, {382, "bbb"},
    {12, "ddd"}, {120, "ddd"}, {13, "ddd"}, {121, "ddd"}, {297, "lll"}, {296, "lll"}, {329, "lll"}, {328, "lll"},
    {357, "www"}, {356, "www"}, {385, "bbb"}, {384, "bbb"},
    {484, "bbb"}, {488, "bbb"}, {485, "bbb"}, {489, "bbb"}, {492, "www"}, {496, "www"}, {493, "www"}, {497, "www"},
    {500, "ddd"}, {504, "ddd"}, {501, "ddd"}, {505, "ddd"}, {558, "lll"}, {562, "lll"}, {559, "lll"}, {563, "lll"},
    // TIME and STRING arithmetic.
    {10, "ttt"}, {283, "ttt"}, {14, "ttt"}, {284, "ttt"}, {11, "sss"}, {119, "sss"},
    // Boolean and bit operations.
    {3, "bb"}, {112, "bb"}, {41, "bbb"}, {148, "bbb"}, {42, "bbb"}, {149, "bbb"}, {43, "bbb"}, {150, "bbb"},
    {509, "bbb"}, {517, "bbb"}, {510, "bww"}, {518, "bww"}, {511, "bdd"}, {519, "bdd"},
    {513, "bbb"}, {521, "bbb"}, {514, "wwb"}, {522, "wwb"}, {515, "ddb"}, {523, "ddb"},
    // Comparisons: greater, greater or equal, equal, not equal.
    {19, "bdd"}, {126, "bdd"}, {27, "bdd"}, {134, "bdd"}, {31, "bdd"}, {138, "bdd"}, {36, "bdd"}, {143, "bdd"},
    {20, "bdd"}, {127, "bdd"}, {28, "bdd"}, {135, "bdd"}, {32, "bdd"}, {139, "bdd"}, {37, "bdd"}, {144, "bdd"},
    {21, "btt"}, {129, "btt"}, {29, "btt"}, {137, "btt"}, {33, "btt"}, {142, "btt"}, {38, "btt"}, {147, "btt"},
    {22, "bss"}, {128, "bss"}, {30, "bss"}, {136, "bss"}, {34, "bss"}, {140, "bss"}, {39, "bss"}, {145, "bss"},
    {35, "bbb"}, {141, "bbb"}, {40, "bbb"}, {146, "bbb"},
    {301, "bll"}, {300, "bll"}, {305, "bll"}, {304, "bll"}, {307, "bll"}, {306, "bll"}, {309, "bll"}, {308, "bll"},
    {333, "bll"}, {332, "bll"}, {337, "bll"}, {336, "bll"}, {339, "bll"}, {338, "bll"}, {341, "bll"}, {340, "bll"},
    {361, "bww"}, {360, "bww"}, {365, "bww"}, {364, "bww"}, {367, "bww"}, {366, "bww"}, {369, "bww"}, {368, "bww"},
    {389, "bbb"}, {388, "bbb"}, {393, "bbb"}, {392, "bbb"}, {395, "bbb"}, {394, "bbb"}, {397, "bbb"}, {396, "bbb"},
    {482, "bbb"}, {486, "bbb"}, {483, "bbb"}, {487, "bbb"}, {490, "bww"}, {494, "bww"}, {491, "bww"}, {495, "bww"},
    {498, "bdd"}, {502, "bdd"}, {499, "bdd"}, {503, "bdd"}, {556, "bll"}, {560, "bll"}, {557, "bll"}, {561, "bll"},
    // Moves.
    {44, "bb"}, {151, "bb"}, {399, "bb"}, {398, "bb"}, {371, "ww"}, {370, "ww"}, {45, "dd"}, {152, "dd"},
    {46, "dd"}, {153, "dd"}, {311, "ll"}, {310, "ll"}, {343, "ll"}, {342, "ll"}, {47, "tt"}, {155, "tt"},
    {48, "ss"}, {154, "ss"},
    // Array elements: read D, base, I; write base, I, source.
    {55, "bbd"}, {161, "bbd"}, {401, "bbd"}, {400, "bbd"}, {373, "wwd"}, {372, "wwd"}, {56, "ddd"}, {162, "ddd"},
    {57, "ddd"}, {163, "ddd"}, {313, "lld"}, {312, "lld"}, {345, "lld"}, {344, "lld"}, {58, "ttd"}, {165, "ttd"},
    {59, "ssd"}, {164, "ssd"},
    {60, "bdb"}, {166, "bdb"}, {403, "bdb"}, {402, "bdb"}, {375, "wdw"}, {374, "wdw"}, {61, "ddd"}, {167, "ddd"},
    {62, "ddd"}, {168, "ddd"}, {315, "ldl"}, {314, "ldl"}, {347, "ldl"}, {346, "ldl"}, {63, "tdt"}, {256, "tdt"},
    {64, "sds"}, {169, "sds"}, {422, "dkk"},
    // Immediate stores.
    {404, "bk"}, {405, "bk"}, {267, "wk"}, {268, "wk"}, {271, "dK"}, {272, "dK"}, {279, "tK"}, {280, "tK"},
    {316, "lL"}, {317, "lL"}, {408, "snk"}, {409, "snk"}, {261, "b"}, {263, "b"}, {262, "b"}, {264, "b"},
    // Lock and unlock.
    {265, "b"}, {406, "b"}, {266, "b"}, {407, "b"}, {269, "w"}, {270, "w"}, {273, "d"}, {274, "d"},
    {318, "l"}, {319, "l"}, {281, "t"}, {282, "t"}, {410, "s"}, {411, "s"}, {454, "q"}, {455, "q"}, {554, ""},
    // Jumps.
    {65, "bo"}, {66, "bo"}, {67, "o"}, {528, "p"}, {529, "bp"}, {530, "bp"}, {543, "dnp"}, {544, "pdd"},
    {545, "kp"}, {550, "Rp"}, {551, "dp"},
    // Calls and returns.
    {285, "knk"}, {286, "Cnkk"}, {287, "Fnk"}, {535, "dnk"}, {536, "C"}, {537, "d"}, {423, "P"}, {68, ""},
    {234, ""},
    // Program control.
    {187, "P"}, {188, "P"}, {189, "P"}, {190, "P"}, {193, "dP"}, {200, "dP"}, {546, "k"}, {421, "kk"},
    {506, ""}, {507, "b"},
    // Application control and breakpoints.
    {257, ""}, {258, ""}, {259, ""}, {525, ""}, {260, "K"}, {527, "kkk"}, {508, "k"},
    // Edges and conversion.
    {196, "bbb"}, {203, "bbb"}, {197, "bbb"}, {204, "bbb"}, {205, "kkkk"}, {207, "kkkk"},
    // Running timers.
    {275, "t"}, {277, "t"}, {276, "t"}, {278, "t"}, {538, "d"}, {539, "d"},
    // SFC.
    {107, "Rb"}, {208, "bS"}, {209, "tS"}, {412, "Sooo"}, {413, "oRnS"}, {417, "oRS"}, {414, "RnS"},
    {415, "RnS"}, {418, "RSS"}, {416, "knS"}, {419, "kS"}, {420, "nP"}, {547, "Sk"}, {548, "Sk"},
    {549, "R"}, {540, "kk"}, {541, "kk"},
    // Pointer table: read, write, indexed read, indexed write; then immediates.
    {424, "Qb"}, {442, "Qb"}, {425, "Qw"}, {443, "Qw"}, {426, "Qd"}, {444, "Qd"}, {427, "Ql"}, {445, "Ql"},
    {428, "Qt"}, {446, "Qt"}, {429, "Qs"}, {447, "Qs"},
    {430, "Qb"}, {448, "qb"}, {431, "Qw"}, {449, "qw"}, {432, "Qd"}, {450, "qd"}, {433, "Ql"}, {451, "ql"},
    {434, "Qt"}, {452, "qt"}, {435, "Qs"}, {453, "qs"},
    {456, "Qbd"}, {468, "Qbd"}, {457, "Qwd"}, {469, "Qwd"}, {458, "Qdd"}, {470, "Qdd"}, {459, "Qld"},
    {471, "Qld"}, {460, "Qtd"}, {472, "Qtd"}, {461, "Qsd"}, {473, "Qsd"},
    {462, "Qbd"}, {474, "Qbd"}, {463, "Qwd"}, {475, "Qwd"}, {464, "Qdd"}, {476, "Qdd"}, {465, "Qld"},
    {477, "Qld"}, {466, "Qtd"}, {478, "Qtd"}, {467, "Qsd"}, {479, "Qsd"},
    {436, "Qk"}, {437, "Qk"}, {438, "QK"}, {440, "QK"}, {439, "QL"}, {441, "Qnk"},
    // Addresses and the raw data area.
    {552, "dkkd"}, {553, "dd"}, {533, "K"}, {531, "kkd"}, {566, "kkd"}, {532, "kkd"}, {567, "kkd"},
    {555, "ddd"},
    // Signal recorder, variable stamps, loop guard, no operation.
    {480, "kkKkkkknk"}, {481, "kk"}, {568, "kkKK"}, {569, "kk"}, {564, ""}, {565, "d"}, {526, ""}, {534, ""},
    {542, "k"},
};

// Spreads the list over an array with one slot per opcode. Slots that no entry fills, such as 0,
// keep the null of operands{}, and that null is what marks an opcode as invalid. Two entries with
// the same opcode would go unnoticed, the later one winning.
struct ShapeTable {
  // One slot more than the highest opcode, because the opcode itself is the index: 569 needs 570
  // slots.
  std::array<const char*, kHighestOpcode + 1> operands{};
  constexpr ShapeTable() {
    // A listed opcode above kHighestOpcode would write outside the array. As the constructor runs
    // in a constant expression, that stops the build, so adding a new highest opcode means raising
    // the constant too.
    for (const Shape& s : kShapes) operands[s.opcode] = s.operands;
  }
};
constexpr ShapeTable kTable;

}  // namespace

// Null and an empty string differ here: opcode 554 gives an empty string, a valid instruction
// without operands, while null means there is no such opcode.
const char* InstructionOperands(uint16_t opcode) {
  return opcode <= kHighestOpcode ? kTable.operands[opcode] : nullptr;
}

// Adds up words letter by letter, opcode included. Take opcode 285 with letters knk and the code
// 285, 7, 3 followed by three parameters: 1 for the opcode, 2 after the first k, then the count 3
// at index 2 makes 2 + 1 + 3 = 6. With available at 5 the same code gives 0.
uint32_t InstructionWords(const uint16_t* code, uint32_t available) {
  if (available == 0) return 0;
  const char* ops = InstructionOperands(code[0]);
  if (ops == nullptr) return 0;
  uint32_t words = 1;
  for (const char* c = ops; *c != 0; ++c) {
    switch (*c) {
      case 'K': words += 2; break;
      case 'L': words += 4; break;
      case 'n': {
        // The count is read from the code itself, so its word must lie within available before
        // code[words] is touched.
        if (words >= available) return 0;
        const uint32_t count = code[words];
        words += 1 + count;
        ++c;  // the counted letter
        break;
      }
      default: words += 1; break;
    }
    // Tested after each letter, so words is at most available whenever the next letter is looked
    // at, and a truncated instruction gives 0 rather than a partial length.
    if (words > available) return 0;
  }
  return words;
}

}  // namespace velmora
