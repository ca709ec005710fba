#pragma once
// Test support: assembles program code from mnemonics, with labels for jumps,
// case tables and SFC offsets. The bytes go to CodeImageBuilder::AddProgram.
//
//   VmAssembler a;
//   a.Label("top").Op("ADD.DINT", {1, 1, 2}).Op("JMP", {Lbl("top")});
//   std::vector<uint8_t> code = a.Bytes();
//
// Mnemonics are FAMILY.TYPE, with ".C" for the lock-checked form (see
// vm_opcode_table.h). Operand kinds by layout letter:
//   v  one word (variable index, program, step, type code, ...)
//   K  32-bit immediate (two words, high first)     L  64-bit immediate (four words)
//   r  relative jump to a label (or a raw byte offset)   a  absolute position of a label
//   n  a count and that many words (a vector)             N  a count and label positions
//   c  a string literal (count, one character per word)
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::tools {

struct Lbl {
  std::string name;
};

using AsmOperand = std::variant<int64_t, Lbl, std::vector<int64_t>, std::vector<Lbl>, std::string>;

class VmAssembler {
 public:
  // Appends one instruction. An unknown mnemonic or operands that do not fit
  // its layout are recorded in error() and make Bytes() empty.
  VmAssembler& Op(std::string_view mnemonic, std::vector<AsmOperand> operands = {});
  // Appends one instruction by opcode number with the opcode table's layout.
  VmAssembler& OpCode(uint16_t opcode, std::vector<AsmOperand> operands = {});
  // Appends words as they are (hostile or invalid code).
  VmAssembler& Words(std::vector<uint16_t> words);
  VmAssembler& Label(const std::string& name);

  // Byte offset of a label (after Bytes() or once defined), or -1.
  int32_t LabelAt(const std::string& name) const;
  // Current byte position.
  uint32_t Here() const { return static_cast<uint32_t>(words_.size() * 2); }

  std::vector<uint8_t> Bytes() const;
  const std::string& error() const { return error_; }

 private:
  struct Fixup {
    size_t word;        // the word to fill
    std::string label;
    bool relative;      // relative to the end of this word, else absolute
  };
  void Emit(uint16_t opcode, const char* layout, const std::vector<AsmOperand>& operands, std::string_view name);

  std::vector<uint16_t> words_;
  std::vector<Fixup> fixups_;
  std::map<std::string, uint32_t> labels_;
  std::string error_;
};

}  // namespace velmora::tools
