#pragma once
// One built-in or library block as data: its answers to the registry's
// queries and the steps it runs on the commands it acts on. The library turns
// every definition into a BlockHandler; a family of blocks is an array of
// definitions in a file of its own, registered in block_families.cpp.
#include <cstdint>
#include <span>

#include "blocks/block_call.h"
#include "foundation/block_handler.h"

namespace velmora {

using BlockStep = void (*)(BlockCall& call);

struct BlockDef {
  const char* name;
  uint16_t class_code;      // command 1; 0 for the library blocks
  uint32_t instance_bytes;  // command 3; the registry rounds it up to 8
  bool generic = false;     // command 9: the block takes arguments of a generic type
  BlockStep execute = nullptr;        // command 0
  BlockStep instance_init = nullptr;  // command 6
  BlockStep hot_restart = nullptr;    // command 8: kept instance after an online change or warm start
  OutputRule outputs = OutputRule::kSkipLocked;
  // Every other command (class data, instance exit, cycle hooks, initial
  // text), for the blocks that answer one; null answers 0.
  BlockHandler other = nullptr;
};

using BlockFamily = std::span<const BlockDef>;

// Runs one command on a definition; the body of every handler of the library.
int RunBlockCommand(const BlockDef& def, uint16_t command, Vmdb* vmdb, void* class_data, void* instance,
                    const uint16_t* params);

}  // namespace velmora
