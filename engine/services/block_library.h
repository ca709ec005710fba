#pragma once
// What the function-block registry and the signal-value standard function
// call in the built-in block library.
#include <cstdint>

#include "foundation/block_handler.h"

namespace velmora {

struct Vmdb;
struct PlacedTables;

// A block's execute command without its BlockHandler, for the threaded form
// of the attached code: it resolves the entry once per call site and passes
// the value tables it placed for its layout (vm/placed_tables.h). The block
// answers exactly as its handler does on execute.
struct DirectBlock {
  int (*execute)(const void* block, Vmdb* vmdb, void* instance, const PlacedTables& vars, const uint16_t* params) =
      nullptr;
  const void* block = nullptr;  // the library's own record of the block, handed back to execute
};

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
  // The direct entry of one of this library's handlers; none (execute null)
  // for any other handler, which is then called through its BlockHandler.
  virtual DirectBlock DirectExecute(BlockHandler) { return {}; }
};

BlockLibrary& Blocks();
void InstallBlockLibrary(BlockLibrary* library);

}  // namespace velmora
