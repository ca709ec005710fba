#pragma once
// The assembler's own opcode table, written from the instruction-set tables.
// Mnemonics: FAMILY.TYPE for typed families (ADD.DINT, GT.TIME, MOV.LREAL,
// ARD.INT for an array read, AWR for a write, PRD/PWR/PIRD/PIWR for the
// pointer table, ...), ".C" appended for the lock-checked form, plain names
// elsewhere (JMP, CALLP, END, WAIT, BREAK, ...). See the table for all.
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::tools {

struct VmOpcodeInfo {
  std::string_view mnemonic;
  uint16_t opcode;
  std::string_view layout;  // letters of vm_assembler.h
};

const std::vector<VmOpcodeInfo>& VmOpcodeTable();
// Null for an unknown mnemonic or opcode.
const VmOpcodeInfo* FindVmOpcode(std::string_view mnemonic);
const VmOpcodeInfo* FindVmOpcode(uint16_t opcode);
// The opcodes the instruction set marks invalid, 0 to 569.
std::vector<uint16_t> VmInvalidOpcodes();

}  // namespace velmora::tools
