#pragma once
// How many operand words each standard function and each function block
// reads behind the count word of its call. The check pass refuses a call
// whose count is shorter, so that no handler reads past its instruction.
// One table for every reader: a function or block gets its row here, from
// its own operand or parameter list, whether or not its handler exists yet.
#include <cstdint>
#include <string_view>

namespace velmora {

// Words of a standard function's operand list, the result word included; 0
// for a number without a function and for one that reads nothing.
uint16_t StdFunctionOperandCount(uint16_t number);

// Parameter words a block reads on execute (its inputs, outputs and the
// constant words among them); 0 for a name without a row, such as a block
// of a function-block library, which reads the count word itself.
uint16_t BlockOperandCount(std::string_view name);

}  // namespace velmora
