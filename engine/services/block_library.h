#pragma once
// What the function-block registry and the signal-value standard function
// call in the built-in block library.
#include <cstdint>

#include "foundation/block_handler.h"

namespace velmora {

struct Vmdb;

class BlockLibrary {
 public:
  virtual ~BlockLibrary() = default;
  // Handler of a built-in block, or of a library-table or redundancy block, by
  // its name; null when absent.
  virtual BlockHandler BuiltinHandler(const char* name) = 0;
  virtual BlockHandler LibraryTableHandler(const char* name) = 0;
  // The signal of that number in the running code, with the time of its last
  // point; null (and *last_time 0) when absent or shorter than two points.
  virtual const uint8_t* FindSignal(Vmdb* vmdb, int32_t number, uint32_t* last_time) = 0;
  virtual float SignalValueAt(const uint8_t* signal, uint32_t time_ms) = 0;
};

BlockLibrary& Blocks();
void InstallBlockLibrary(BlockLibrary* library);

}  // namespace velmora
