/*
 * Holds the instruction set as one flat list of mnemonic, opcode and operand layout, and searches
 * it by name or by number. The list is built on first use: the single instructions are copied in,
 * then each typed family is expanded into one entry per type and, where there is one, a second
 * entry for the checked form. The assembler depends on the layouts to know how many words each
 * operand takes. The opcodes that stand for no instruction are a separate list kept by hand, which
 * has to change along with the tables.
 */
#include "vmasm/vm_opcode_table.h"

#include <deque>
#include <string>

namespace velmora::tools {
namespace {

// One typed variant of a family, giving one or two table entries: {"DINT", 8, 117} under ADD
// becomes ADD.DINT with opcode 8 and ADD.DINT.C with opcode 117. Both share the family's layout.
struct Form {
  const char* type;  // suffix; "" for none
  int plain;         // 0: no such form
  int checked;       // 0: no checked form
};

// A layout belongs to the whole row, so a name whose types take different operands has several
// rows. LDI has four: LDI.WORD takes its value as one word, LDI.DWORD as two, LDI.LWORD as four
// and LDI.STRING as a text.
struct Family {
  const char* name;
  const char* layout;
  std::vector<Form> forms;
};

// Typed families, row by row from the instruction-set tables.
const std::vector<Family>& Families() {
  // The numbers follow no single rule, so both must be entered for each form, plain first. For
  // LINT, LREAL, INT and SINT the checked opcode is one below the plain one (ADD.LINT is 295,
  // ADD.LINT.C is 294); in the other forms that have a checked opcode it is the higher of the two.
  static const std::vector<Family> families = {
      {"NEG", "vv", {{"DINT", 1, 110}, {"REAL", 2, 111}, {"LINT", 289, 288}, {"LREAL", 321, 320},
                     {"INT", 349, 348}, {"SINT", 377, 376}}},
      {"MUL", "vvv", {{"DINT", 4, 113}, {"REAL", 5, 114}, {"LINT", 291, 290}, {"LREAL", 323, 322},
                      {"INT", 351, 350}, {"SINT", 379, 378}, {"USINT", 484, 488}, {"UINT", 492, 496},
                      {"UDINT", 500, 504}, {"ULINT", 558, 562}}},
      {"DIV", "vvv", {{"DINT", 6, 115}, {"REAL", 7, 116}, {"LINT", 293, 292}, {"LREAL", 325, 324},
                      {"INT", 353, 352}, {"SINT", 381, 380}, {"USINT", 485, 489}, {"UINT", 493, 497},
                      {"UDINT", 501, 505}, {"ULINT", 559, 563}}},
      {"ADD", "vvv", {{"DINT", 8, 117}, {"REAL", 9, 118}, {"LINT", 295, 294}, {"LREAL", 327, 326},
                      {"INT", 355, 354}, {"SINT", 383, 382}, {"TIME", 10, 283}, {"STRING", 11, 119}}},
      {"SUB", "vvv", {{"DINT", 12, 120}, {"REAL", 13, 121}, {"LINT", 297, 296}, {"LREAL", 329, 328},
                      {"INT", 357, 356}, {"SINT", 385, 384}, {"TIME", 14, 284}}},
      {"NOT", "vv", {{"", 3, 112}}},
      {"OR", "vvv", {{"", 41, 148}}},
      {"AND", "vvv", {{"", 42, 149}}},
      {"XOR", "vvv", {{"", 43, 150}}},
      {"TEST", "vvv", {{"BYTE", 509, 517}, {"WORD", 510, 518}, {"DWORD", 511, 519}}},
      {"SETBITS", "vvv", {{"BYTE", 513, 521}, {"WORD", 514, 522}, {"DWORD", 515, 523}}},
      {"GT", "vvv", {{"DINT", 19, 126}, {"REAL", 20, 127}, {"TIME", 21, 129}, {"STRING", 22, 128},
                     {"LINT", 301, 300}, {"LREAL", 333, 332}, {"INT", 361, 360}, {"SINT", 389, 388},
                     {"USINT", 482, 486}, {"UINT", 490, 494}, {"UDINT", 498, 502}, {"ULINT", 556, 560}}},
      {"GE", "vvv", {{"DINT", 27, 134}, {"REAL", 28, 135}, {"TIME", 29, 137}, {"STRING", 30, 136},
                     {"LINT", 305, 304}, {"LREAL", 337, 336}, {"INT", 365, 364}, {"SINT", 393, 392},
                     {"USINT", 483, 487}, {"UINT", 491, 495}, {"UDINT", 499, 503}, {"ULINT", 557, 561}}},
      {"EQ", "vvv", {{"DINT", 31, 138}, {"REAL", 32, 139}, {"TIME", 33, 142}, {"STRING", 34, 140},
                     {"BOOL", 35, 141}, {"LINT", 307, 306}, {"LREAL", 339, 338}, {"INT", 367, 366},
                     {"SINT", 395, 394}}},
      {"NE", "vvv", {{"DINT", 36, 143}, {"REAL", 37, 144}, {"TIME", 38, 147}, {"STRING", 39, 145},
                     {"BOOL", 40, 146}, {"LINT", 309, 308}, {"LREAL", 341, 340}, {"INT", 369, 368},
                     {"SINT", 397, 396}}},
      {"MOV", "vv", {{"BOOL", 44, 151}, {"SINT", 399, 398}, {"INT", 371, 370}, {"DINT", 45, 152},
                     {"REAL", 46, 153}, {"LINT", 311, 310}, {"LREAL", 343, 342}, {"TIME", 47, 155},
                     {"STRING", 48, 154}}},
      {"ARD", "vvv", {{"BOOL", 55, 161}, {"SINT", 401, 400}, {"INT", 373, 372}, {"DINT", 56, 162},
                      {"REAL", 57, 163}, {"LINT", 313, 312}, {"LREAL", 345, 344}, {"TIME", 58, 165},
                      {"STRING", 59, 164}}},
      {"AWR", "vvv", {{"BOOL", 60, 166}, {"SINT", 403, 402}, {"INT", 375, 374}, {"DINT", 61, 167},
                      {"REAL", 62, 168}, {"LINT", 315, 314}, {"LREAL", 347, 346}, {"TIME", 63, 256},
                      {"STRING", 64, 169}}},
      {"LDI", "vv", {{"BYTE", 404, 405}, {"WORD", 267, 268}}},
      {"LDI", "vK", {{"DWORD", 271, 272}, {"TIME", 279, 280}}},
      {"LDI", "vL", {{"LWORD", 316, 317}}},
      {"LDI", "vc", {{"STRING", 408, 409}}},
      {"SET", "v", {{"", 261, 263}}},
      {"RESET", "v", {{"", 262, 264}}},
      {"LOCK", "v", {{"BYTE", 265, 0}, {"BOOL", 406, 0}, {"WORD", 269, 0}, {"DWORD", 273, 0}, {"LWORD", 318, 0},
                     {"TIME", 281, 0}, {"STRING", 410, 0}, {"PTR", 454, 0}}},
      {"UNLOCK", "v", {{"BYTE", 266, 0}, {"BOOL", 407, 0}, {"WORD", 270, 0}, {"DWORD", 274, 0},
                       {"LWORD", 319, 0}, {"TIME", 282, 0}, {"STRING", 411, 0}, {"PTR", 455, 0}}},
      {"PSTATE", "vv", {{"", 193, 200}}},
      {"FEDGE", "vvv", {{"", 196, 203}}},
      {"REDGE", "vvv", {{"", 197, 204}}},
      {"CONV", "vvvv", {{"", 205, 207}}},
      {"TSTART", "v", {{"", 275, 277}}},
      {"TSTOP", "v", {{"", 276, 278}}},
      {"PRD", "vv", {{"BYTE", 424, 442}, {"WORD", 425, 443}, {"DWORD", 426, 444}, {"LWORD", 427, 445},
                     {"TIME", 428, 446}, {"STRING", 429, 447}}},
      {"PWR", "vv", {{"BYTE", 430, 448}, {"WORD", 431, 449}, {"DWORD", 432, 450}, {"LWORD", 433, 451},
                     {"TIME", 434, 452}, {"STRING", 435, 453}}},
      {"PIRD", "vvv", {{"BYTE", 456, 468}, {"WORD", 457, 469}, {"DWORD", 458, 470}, {"LWORD", 459, 471},
                       {"TIME", 460, 472}, {"STRING", 461, 473}}},
      {"PIWR", "vvv", {{"BYTE", 462, 474}, {"WORD", 463, 475}, {"DWORD", 464, 476}, {"LWORD", 465, 477},
                       {"TIME", 466, 478}, {"STRING", 467, 479}}},
      {"PLDI", "vv", {{"BYTE", 436, 0}, {"WORD", 437, 0}}},
      {"PLDI", "vK", {{"DWORD", 438, 0}, {"DWORD2", 440, 0}}},
      {"PLDI", "vL", {{"LWORD", 439, 0}}},
      {"PLDI", "vc", {{"STRING", 441, 0}}},
  };
  return families;
}

// Single instructions.
const std::vector<VmOpcodeInfo>& Singles() {
  // These mnemonics are complete as written and get no ".C" form; the dot in TSTART.RAW is part of
  // the name, and its opcode is separate from the TSTART family's. The order of the layout letters
  // is the order of the operands in the code: JEQ takes its label first, JT takes it last. A list
  // makes the length vary: CASE with two labels fills five words, namely the opcode, one word, the
  // count and two positions.
  static const std::vector<VmOpcodeInfo> singles = {
      {"BOUNDS", 422, "vvv"}, {"UNLOCKALL", 554, ""},
      {"JT", 65, "vr"}, {"JF", 66, "vr"}, {"JMP", 67, "r"}, {"JMPA", 528, "a"}, {"JTA", 529, "va"},
      {"JFA", 530, "va"}, {"CASE", 543, "vN"}, {"JEQ", 544, "avv"}, {"JFLAGS", 545, "va"},
      {"JTRANS", 550, "va"}, {"JSTOP", 551, "va"},
      {"CALLSTD", 285, "vn"}, {"CALLCF", 286, "vnv"}, {"CALLFB", 287, "vn"}, {"CALLFBDYN", 535, "vn"},
      {"CHKCF", 536, "v"}, {"CHKFB", 537, "v"}, {"CALLP", 423, "v"}, {"END", 68, ""}, {"RET", 234, ""},
      {"PSTART", 187, "v"}, {"PSUSPEND", 188, "v"}, {"PSTOP", 189, "v"}, {"PRESUME", 190, "v"},
      {"SETFLAGS", 546, "v"}, {"DIVIDER", 421, "vv"}, {"RESUMEPT", 506, ""}, {"WAIT", 507, "v"},
      {"PAUSE", 257, ""}, {"RUN", 258, ""}, {"ONECYCLE", 259, ""}, {"STEPMODE", 525, ""},
      {"PERIOD", 260, "K"}, {"SETBP", 527, "vvv"}, {"BREAK", 508, "v"},
      {"TSTART.RAW", 538, "v"}, {"TSTOP.RAW", 539, "v"},
      {"TRSET", 107, "vv"}, {"STEPACT", 208, "vv"}, {"STEPTIME", 209, "vv"}, {"SFCSTEP", 412, "vrrr"},
      {"TRENABLE", 413, "rvn"}, {"TRENABLE1", 417, "rvv"}, {"TRLEAVE", 414, "vn"}, {"TRENTER", 415, "vn"},
      {"TRFIRE", 418, "vvv"}, {"INITSTEPS", 416, "vn"}, {"INITSTEP", 419, "vv"}, {"SFCEND", 420, "n"},
      {"STEPSTATE", 547, "vv"}, {"STEPADV", 548, "vv"}, {"TRBREAK", 549, "v"}, {"STEPFLAG", 540, "vv"},
      {"TRBRKSET", 541, "vv"},
      {"ADDR", 552, "vvvv"}, {"RAWADDR", 553, "vv"}, {"RAWDEST", 533, "K"}, {"RAWGET", 531, "vvv"},
      {"RAWGET2", 566, "vvv"}, {"RAWPUT", 532, "vvv"}, {"RAWPUT2", 567, "vvv"}, {"RAWCOPY", 555, "vvv"},
      {"RECCFG", 480, "vvKvvvvn"}, {"RECTRIG", 481, "vv"}, {"VSTAMP", 568, "vvKK"}, {"VCLEAR", 569, "vv"},
      {"LOOP", 564, ""}, {"ENDLOOP", 565, "v"}, {"NOP", 526, ""}, {"NOP2", 534, ""}, {"NOPW", 542, "v"},
  };
  return singles;
}

std::vector<VmOpcodeInfo> BuildTable() {
  // Appending to a deque leaves its existing strings where they are. A growing vector would move
  // them, and with them the characters of short names, which lie inside the string object. Being
  // static, the names also outlive this call.
  static std::deque<std::string> names;  // stable storage for the composed mnemonics
  std::vector<VmOpcodeInfo> table = Singles();
  for (const Family& f : Families()) {
    for (const Form& form : f.forms) {
      std::string base = f.name;
      // A form without a type gets no dot, so NOT yields NOT and NOT.C.
      if (form.type[0] != 0) base += std::string(".") + form.type;
      names.push_back(base);
      table.push_back({names.back(), static_cast<uint16_t>(form.plain), f.layout});
      // LOCK, UNLOCK and PLDI have no checked forms, so asking for LOCK.BYTE.C finds nothing and
      // the assembler reports an unknown mnemonic.
      if (form.checked != 0) {
        names.push_back(base + ".C");
        table.push_back({names.back(), static_cast<uint16_t>(form.checked), f.layout});
      }
    }
  }
  return table;
}

}  // namespace

const std::vector<VmOpcodeInfo>& VmOpcodeTable() {
  // Built once and not changed afterwards, so the pointers the lookups return stay valid.
  static const std::vector<VmOpcodeInfo> table = BuildTable();
  return table;
}

// The match is exact, including case and suffixes: "ADD" alone is not found, because the family
// exists only with a type. The result is null when nothing matches.
const VmOpcodeInfo* FindVmOpcode(std::string_view mnemonic) {
  for (const VmOpcodeInfo& info : VmOpcodeTable()) {
    if (info.mnemonic == mnemonic) return &info;
  }
  return nullptr;
}

// Finds checked forms under their own numbers, so 117 gives ADD.DINT.C. Opcodes must stay unique
// across both tables, as the first match wins.
const VmOpcodeInfo* FindVmOpcode(uint16_t opcode) {
  for (const VmOpcodeInfo& info : VmOpcodeTable()) {
    if (info.opcode == opcode) return &info;
  }
  return nullptr;
}

// The ranges are exactly the gaps the two tables leave between 0 and 569, their highest opcode;
// larger numbers are not listed. An instruction given a number from a gap must have that number
// taken out here.
std::vector<uint16_t> VmInvalidOpcodes() {
  static const uint16_t ranges[][2] = {
      {0, 0}, {15, 18}, {23, 26}, {49, 54}, {69, 106}, {108, 109}, {122, 125}, {130, 133}, {156, 160},
      {170, 186}, {191, 192}, {194, 195}, {198, 199}, {201, 202}, {206, 206}, {210, 233}, {235, 255},
      {298, 299}, {302, 303}, {330, 331}, {334, 335}, {358, 359}, {362, 363}, {386, 387}, {390, 391},
      {512, 512}, {516, 516}, {520, 520}, {524, 524}};
  std::vector<uint16_t> out;
  for (const auto& r : ranges) {
    // Both ends are included, so {15, 18} gives 15, 16, 17 and 18, and {0, 0} gives just 0. The
    // wider counter could pass an upper end of 65535, where a 16-bit one would wrap to 0 and loop
    // forever.
    for (uint32_t op = r[0]; op <= r[1]; ++op) out.push_back(static_cast<uint16_t>(op));
  }
  return out;
}

}  // namespace velmora::tools
