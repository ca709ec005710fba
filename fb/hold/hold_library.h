#pragma once
// The retain block library: three blocks that keep variables and arrays in
// the record store under keys of the application's choosing, and the two
// hooks through which the runtime says whether this is the first cycle after
// a start and whether that start loads retained values.
//
// One object holds the library-wide state the blocks and hooks share. The
// blocks and FirstCycle run on the cycle thread, WarmStart in the cold start
// before that thread exists, so no lock is needed.
#include <cstdint>

#include "hold/retain_table.h"

namespace velmora {
struct Vmdb;
}

namespace velmora::fb {

// Load states of the table.
enum : uint8_t { kTableNotRead = 0, kTableFormatted = 1, kTableLoaded = 2 };

class HoldLibrary {
 public:
  explicit HoldLibrary(RetainMemory& memory) : table_(memory) {}

  int FirstCycle(int flag) { return first_cycle_ = flag; }
  int WarmStart(int flag) { return start_mode_ = flag; }

  // The block handlers' work; the parameter lists as the blocks' exports get them.
  int RetainVariable(uint16_t command, Vmdb* vmdb, const uint16_t* params);
  int RetainArray(uint16_t command, Vmdb* vmdb, const uint16_t* params);
  int RetainFormat(uint16_t command, Vmdb* vmdb, const uint16_t* params);

  RetainTable& table() { return table_; }
  uint8_t load_state() const { return load_state_; }

 private:
  struct Kept;
  // Finds or adds the key's record, moves the bytes, writes the done output.
  void Keep(Vmdb* vmdb, const uint16_t* params, int key_param, int done_param, const Kept& kept);
  void Transfer(RetainRecord& record, const Kept& kept);

  RetainTable table_;
  uint8_t load_state_ = kTableNotRead;
  int32_t first_cycle_ = 0;
  int32_t start_mode_ = 0;
  uint8_t format_previous_enable_ = 0;  // one for every format block of the library
};

}  // namespace velmora::fb
