#pragma once
// The threaded form of the attached code. When code is attached (cold start,
// warm start, online change) every program is translated once into cells that
// run without decoding: each cell holds the address of its handler, its
// variable operands as byte offsets into the VMDB block, and its jump target as
// a cell index; a compare followed by a jump on its result becomes one cell.
//
// The form hangs beside the attached code (the VMDB context), never inside
// the VMDB block: it is not saved, sent or read by the workbench. Attaching
// other code releases it. Every cell keeps the word position of its
// instruction, so resume positions, return positions, breakpoints and error
// positions stay those of the code image; instructions without a handler of
// their own run through the switch interpreter, one at a time.
#include <cstdint>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "services/block_library.h"
#include "vm/placed_tables.h"

namespace velmora {

struct ThreadedCell {
  const void* go;     // the handler
  uint32_t x[4];      // operands: VMDB byte offsets of variables, immediates, the lock byte of a checked store
  uint32_t target;    // the jump target: its byte offset from the first cell
  uint16_t at;        // word position of the opcode in the program's code
  uint16_t spare;
};
static_assert(sizeof(ThreadedCell) == 32);

// A call of a block instance (instruction 287) whose block the library can
// run directly (DirectBlock). Resolved from the instance table when the
// code is translated and again whenever the instances are bound; each call
// compares the instance's entry with what was resolved and, where it
// differs or nothing was, goes through the switch interpreter and the
// instance's handler.
struct ThreadedBlockCall {
  uint16_t instance = 0;       // the instance index the call names
  FunctionIndex handler = 0;   // the instance's handler when resolved; 0: not resolved
  EngineAddr instance_data = 0;
  void* data = nullptr;        // the instance data as the switch interpreter places it
  DirectBlock direct;
};

struct ThreadedProgram {
  static constexpr uint16_t kNoCell = 0xFFFF;
  const uint16_t* code = nullptr;  // the program's code in the attached image
  uint32_t code_offset = 0;        // and its offset there, as the program table gives it
  std::vector<ThreadedCell> cells;
  std::vector<uint16_t> cell_of;  // by word position: the cell of the instruction starting there

  // Null where no reached instruction starts.
  const ThreadedCell* CellAt(int64_t word) const {
    if (word < 0 || static_cast<uint64_t>(word) >= cell_of.size() || cell_of[word] == kNoCell) return nullptr;
    return cells.data() + cell_of[word];
  }
};

// The tables whose positions the cells hold.
constexpr int kThreadedTables[] = {kTable8Bit, kTable16Bit, kTable32Bit, kTable64Bit, kTableTime, kTableLockFlags};
constexpr int kThreadedTableCount = sizeof kThreadedTables / sizeof kThreadedTables[0];

struct ThreadedCode : AttachedCodeForm {
  const uint8_t* code_base = nullptr;
  uint32_t code_size = 0;
  uint32_t table_address[kThreadedTableCount] = {};
  uint32_t table_capacity[kThreadedTableCount] = {};
  uint64_t table_bytes[kThreadedTableCount] = {};
  PlacedTables placed;  // the same tables and the status table, for the blocks the cells call
  // By program index (0, the queued system program, is never translated).
  // Empty when some program failed the check: then everything runs on the
  // switch interpreter.
  std::vector<ThreadedProgram> programs;
  std::vector<ThreadedBlockCall> block_calls;  // of every program, by x[0] of their cells

  const ThreadedProgram* Program(uint16_t index) const {
    return index != 0 && index < programs.size() ? &programs[index] : nullptr;
  }
};

// Translates the attached code now, replacing any earlier form. Called where
// code is attached; a run finds the form missing only where no caller did.
void TranslateAttachedCode(Vmdb* vmdb);

// Resolves the block calls of the VMDB's threaded form (if any) against its
// instance table as it is now. Called where instances are bound.
void ResolveThreadedBlockCalls(Vmdb* vmdb);

// The form for the attached code and the VMDB's present table layout,
// translated first when there is none or it was made for another layout.
const ThreadedCode* ThreadedCodeFor(Vmdb* vmdb);

// True when the attached code has a usable threaded form.
bool AttachedCodeThreaded(const Vmdb* vmdb);

// What the threaded interpreter offers for each handler number: an opcode,
// or an opcode fused with the conditional jump that follows it. Each handler
// comes in copies with a dispatch jump of their own; the translation hands
// them out in turn to the instances of an instruction, so that a loop with
// two additions does not make one jump alternate between two targets.
constexpr uint32_t kHandlerCopies = 4;
struct ThreadedHandler {
  const void* go[kHandlerCopies] = {};  // null: the instruction runs through the switch interpreter
  uint8_t flags = 0;
};
enum : uint8_t {
  kHandlerDestLock = 1,     // a checked store: x[3] is the lock byte of operand 0
  kHandlerNonZeroDest = 2,  // only for a destination index other than 0
};
constexpr uint32_t kThreadedGeneric = 0;     // opcode 0 is never valid: its entry runs one instruction
                                              // through the switch interpreter
constexpr uint32_t kFusedJumpIfTrue = 570;   // + the compare's opcode
constexpr uint32_t kFusedJumpIfFalse = 1140;  // + the compare's opcode
constexpr uint32_t kInPlace = 1710;           // + the opcode of D := D op B
constexpr uint32_t kThreadedHandlerCount = 2280;

// Fills `table` (kThreadedHandlerCount entries).
void ExportThreadedHandlers(ThreadedHandler* table);

}  // namespace velmora
