#pragma once
// The single entry of every function block and custom function: built in,
// in the library table, or exported by a function-block library.
#include <cstdint>

namespace velmora {

struct Vmdb;

enum BlockCommand : uint16_t {
  kBlockExecute = 0,
  kBlockClassCode = 1,
  kBlockClassDataSize = 2,
  kBlockInstanceDataSize = 3,
  kBlockClassInit = 4,
  kBlockClassExit = 5,
  kBlockInstanceInit = 6,
  kBlockInstanceExit = 7,
  kBlockHotRestart = 8,
  kBlockSupported = 9,
  kBlockEndOfCycle = 10,
  kBlockWantsEndOfCycle = 11,
  kBlockInitialText = 12,
};

// On execute, params points at the 16-bit variable indexes of the block's
// inputs and outputs in declaration order; the word before it holds their
// count. For command 12 it is a `const char**` that receives the text.
using BlockHandler = int (*)(uint16_t command, Vmdb* vmdb, void* class_data, void* instance_data,
                             const uint16_t* params);

}  // namespace velmora
