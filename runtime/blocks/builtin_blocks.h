#pragma once
// The built-in block library: the handlers of the 59 built-in blocks and of
// the 66 blocks of the library table, as the function-block registry asks
// for them by name. Installed by the runtime before any application binds.
#include <string_view>

#include "blocks/block_def.h"
#include "services/block_library.h"

namespace velmora {

BlockLibrary& BuiltinBlockLibrary();
// InstallBlockLibrary with this library.
void InstallBuiltinBlocks();

// The definition a registry name runs on: its family's when the family is
// part of the library, else (built-ins) the registry answers alone; null for
// a name the registry does not list.
const BlockDef* FindBlockDef(std::string_view name);
// True when the block's family is part of the library.
bool BlockIsBuilt(std::string_view name);

}  // namespace velmora
