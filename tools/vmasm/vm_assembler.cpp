/*
 * Turns instructions, named by mnemonic or by number, into 16-bit words and those into bytes, low
 * byte first. Op() and OpCode() look up the table entry and pass its layout to Emit(), which
 * leaves a zero word and a fixup wherever an operand is a label, so a label may be defined after
 * its use. Bytes() resolves the fixups in a copy of the words, so more code can be appended
 * afterwards. The first error is kept, and once one is set Bytes() returns nothing.
 */
#include "vmasm/vm_assembler.h"

#include "vmasm/vm_opcode_table.h"

namespace velmora::tools {

VmAssembler& VmAssembler::Op(std::string_view mnemonic, std::vector<AsmOperand> operands) {
  const VmOpcodeInfo* info = FindVmOpcode(mnemonic);
  if (info == nullptr) {
    if (error_.empty()) error_ = "unknown mnemonic " + std::string(mnemonic);
    return *this;
  }
  Emit(info->opcode, info->layout.data(), operands, mnemonic);
  return *this;
}

VmAssembler& VmAssembler::OpCode(uint16_t opcode, std::vector<AsmOperand> operands) {
  const VmOpcodeInfo* info = FindVmOpcode(opcode);
  if (info == nullptr) {
    if (error_.empty()) error_ = "unknown opcode " + std::to_string(opcode);
    return *this;
  }
  Emit(info->opcode, info->layout.data(), operands, info->mnemonic);
  return *this;
}

VmAssembler& VmAssembler::Words(std::vector<uint16_t> words) {
  words_.insert(words_.end(), words.begin(), words.end());
  return *this;
}

VmAssembler& VmAssembler::Label(const std::string& name) {
  // emplace keeps the first position of a repeated name; the recorded error then stops Bytes()
  // from resolving jumps to it.
  if (!labels_.emplace(name, Here()).second && error_.empty()) error_ = "label defined twice: " + name;
  return *this;
}

int32_t VmAssembler::LabelAt(const std::string& name) const {
  auto it = labels_.find(name);
  return it == labels_.end() ? -1 : static_cast<int32_t>(it->second);
}

// The layout is read up to its terminating null, which the table's string literals provide. A
// failure after the count check leaves part of an instruction in words_, but error_ is set by
// then, so Bytes() does not hand it out.
void VmAssembler::Emit(uint16_t opcode, const char* layout, const std::vector<AsmOperand>& operands,
                       std::string_view name) {
  auto fail = [&](const char* why) {
    if (error_.empty()) error_ = std::string(name) + ": " + why;
  };
  std::string_view letters(layout);
  if (letters.size() != operands.size()) return fail("wrong operand count");
  words_.push_back(opcode);
  for (size_t i = 0; i < letters.size(); ++i) {
    const AsmOperand& operand = operands[i];
    const int64_t* number = std::get_if<int64_t>(&operand);
    switch (letters[i]) {
      case 'v':
        if (number == nullptr) return fail("expects a number");
        // Keeps the low 16 bits, so -1 is stored as 0xFFFF.
        words_.push_back(static_cast<uint16_t>(*number));
        break;
      case 'K':
        if (number == nullptr) return fail("expects a 32-bit number");
        // High word first: 0x12345678 gives 0x1234, then 0x5678.
        words_.push_back(static_cast<uint16_t>(static_cast<uint64_t>(*number) >> 16));
        words_.push_back(static_cast<uint16_t>(*number));
        break;
      case 'L':
        if (number == nullptr) return fail("expects a 64-bit number");
        for (int shift = 48; shift >= 0; shift -= 16)
          words_.push_back(static_cast<uint16_t>(static_cast<uint64_t>(*number) >> shift));
        break;
      case 'r':
      case 'a':
        if (const Lbl* label = std::get_if<Lbl>(&operand)) {
          // The index is taken before the placeholder is pushed, so it is the placeholder's own.
          fixups_.push_back({words_.size(), label->name, letters[i] == 'r'});
          words_.push_back(0);
        } else if (number != nullptr) {
          words_.push_back(static_cast<uint16_t>(*number));
        } else {
          return fail("expects a label");
        }
        break;
      case 'n': {
        const auto* list = std::get_if<std::vector<int64_t>>(&operand);
        if (list == nullptr) return fail("expects a list of numbers");
        words_.push_back(static_cast<uint16_t>(list->size()));
        for (int64_t v : *list) words_.push_back(static_cast<uint16_t>(v));
        break;
      }
      case 'N': {
        const auto* list = std::get_if<std::vector<Lbl>>(&operand);
        if (list == nullptr) return fail("expects a list of labels");
        words_.push_back(static_cast<uint16_t>(list->size()));
        for (const Lbl& label : *list) {
          fixups_.push_back({words_.size(), label.name, false});
          words_.push_back(0);
        }
        break;
      }
      case 'c': {
        const auto* text = std::get_if<std::string>(&operand);
        if (text == nullptr) return fail("expects a text");
        words_.push_back(static_cast<uint16_t>(text->size()));
        // Reading the text as unsigned char keeps a byte such as 0xE9 from being sign-extended to
        // 0xFFE9.
        for (unsigned char ch : *text) words_.push_back(ch);
        break;
      }
      default:
        return fail("bad layout letter");
    }
  }
}

std::vector<uint8_t> VmAssembler::Bytes() const {
  if (!error_.empty()) return {};
  std::vector<uint16_t> words = words_;
  for (const Fixup& f : fixups_) {
    auto it = labels_.find(f.label);
    // This method is const and cannot record an error, so an undefined label shows only as an
    // empty result.
    if (it == labels_.end()) return {};
    const int64_t target = it->second;
    // A jump counts from the end of its own word. With "top" at 0, a four-word ADD.DINT and then
    // JMP, the operand is word 5, so the value is 0 - 12 = -12, stored as 0xFFF4.
    const int64_t value = f.relative ? target - static_cast<int64_t>(f.word + 1) * 2 : target;
    words[f.word] = static_cast<uint16_t>(value);
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(words.size() * 2);
  for (uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  return bytes;
}

}  // namespace velmora::tools
