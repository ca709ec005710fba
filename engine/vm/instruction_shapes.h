#pragma once
// The shape of every valid instruction: what each operand word names. The
// check pass walks program code with it before any of that code runs.
//
// One letter per operand:
//   b w d l t s   variable index of the 8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING table
//   k             a free word (immediate, type code, group code, statement number, ...)
//   K L           a 32-bit (2 words) or 64-bit (4 words) immediate
//   o p           relative jump offset, absolute position
//   P F C S R     program, block instance, custom function, SFC step, SFC transition index
//   Q q           pointer index (q: its LockFlags byte is read or written too)
//   n             a count word, followed by that many operands of the next letter's kind
#include <cstdint>

namespace velmora {

constexpr uint16_t kHighestOpcode = 569;

// The operand letters of a valid opcode; null for an invalid one.
const char* InstructionOperands(uint16_t opcode);

// Words of the instruction at `code` (opcode word included), reading at most
// `available` words; 0 for an invalid opcode or when the instruction, with its
// counted operands, does not fit in `available`.
uint32_t InstructionWords(const uint16_t* code, uint32_t available);

}  // namespace velmora
