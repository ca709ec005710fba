#pragma once
// The registry's answers of every built-in block (class code, instance bytes,
// command 9), in the order of their class codes. A built-in whose family is
// not part of the library yet answers these queries from here and does
// nothing on any other command.
#include <string_view>

#include "blocks/block_def.h"
#include "vm/block_registry.h"

namespace velmora {

extern const BlockDef kBuiltinBlockTable[kBuiltinBlockCount];

// The row of a built-in by name; null for any other name.
const BlockDef* FindBuiltinBlockRow(std::string_view name);

}  // namespace velmora
