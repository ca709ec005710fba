/*
 * Answers a query that packs several items into one request, and does so as a whole or not at all:
 * one item that fails makes the result 0. AnswerInfoQuery takes the items in order; ReadItem
 * decodes each one, Answer::Add echoes its header, and AnswerItem picks the writer for its code,
 * which checks the room left before it writes. Indexes and offsets from the request reach table
 * and raw memory through the bounded lookups at the top. The walk over block names is the one
 * state kept from query to query, so sub-item 5 has to come before sub-item 6.
 */
#include "workbench/info_query.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/error_queue.h"
#include "foundation/handle_heap.h"
#include "foundation/string_value.h"
#include "foundation/symbol_table.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "vm/block_registry.h"
#include "vm/fb_library_loader.h"
#include "vm/running_timers.h"
#include "workbench/signal_recorder.h"

namespace velmora {
namespace {

// A code byte and a 16-bit index, high byte first; requests and answers use the same header.
constexpr uint32_t kHeaderSize = 3;
// The prefix byte, the code and a 32-bit offset: 1 + 1 + 4.
constexpr uint32_t kPrefixedItemSize = 6;
// Limits the items of the whole answer while a run of descriptions is added, so items answered
// before the run count towards it.
constexpr uint32_t kDescriptionRun = 50;

constexpr const char kRuntimeName[] = "Velmora Runtime for WinCE";
constexpr const char kBuildText[] = "Quendis (Rd6)  Date: 2021_3_12";

// A plain item sets `index`, a prefixed one `offset`; the other stays 0. A code that does not look
// at `prefixed` therefore answers a prefixed item as index 0.
struct Item {
  uint8_t code = 0;
  uint16_t index = 0;
  bool prefixed = false;  // the value at `offset` of the raw data area
  uint32_t offset = 0;
};

// The application an item reads; `status` is null when none is loaded (a
// block without a status table counts as none).
struct App {
  // May be null, but only together with `status`, so a test of `status` covers both.
  Vmdb* vmdb;
  VmdbStatus* status;
};

// ---- Where values lie: every index against its table, every offset against the raw area.

uint8_t* TableEntry(Vmdb* vmdb, int table, uint32_t index, uint32_t width) {
  // Both limits are needed: the capacity bounds the index, the byte size bounds index times width.
  // The product is taken in 64 bits so that a large index cannot wrap. With width 4, index 2 needs
  // a table of at least 12 bytes.
  if (index >= vmdb->tables[table].capacity) return nullptr;
  uint8_t* data = VmdbTableData(vmdb, table);
  if (data == nullptr || (uint64_t{index} + 1) * width > VmdbTableBytes(vmdb, table)) return nullptr;
  return data + uint64_t{index} * width;
}

// The sum is 64 bits wide because the offset comes straight from the request: 0xFFFFFFFF + 4 would
// wrap to 3 in 32 bits and pass the test.
const uint8_t* RawBytes(Vmdb* vmdb, uint32_t offset, uint32_t length) {
  const uint8_t* raw = VmdbTableData(vmdb, kTableRawArea);
  if (raw == nullptr || uint64_t{offset} + length > VmdbTableBytes(vmdb, kTableRawArea)) return nullptr;
  return raw + offset;
}

// A StringValue whose whole storage lies inside the raw area.
const StringValue* RawString(Vmdb* vmdb, uint32_t offset) {
  // Two bytes are checked before head[0] may be read; that byte then gives the full extent. A
  // first byte of 80 requires 83 bytes inside the area.
  const uint8_t* head = RawBytes(vmdb, offset, 2);
  if (head == nullptr || RawBytes(vmdb, offset, head[0] + 3u) == nullptr) return nullptr;
  return reinterpret_cast<const StringValue*>(head);
}

// The target of pointer-table entry `index`, when `length` bytes of it lie in the block.
const uint8_t* PointerTarget(Vmdb* vmdb, uint16_t index, uint32_t length) {
  // Entries are 4-byte engine addresses, not host pointers, so each is translated through
  // FromEngine with the length the caller is about to read.
  const uint8_t* slot = TableEntry(vmdb, kTablePointers, index, 4);
  return slot != nullptr ? static_cast<const uint8_t*>(FromEngine(vmdb, LoadU32(slot), length)) : nullptr;
}

// Checks in two steps as RawString does: first the bytes that hold the size, then the extent they
// announce.
const StringValue* PointerString(Vmdb* vmdb, uint16_t index) {
  const uint8_t* head = PointerTarget(vmdb, index, 2);
  if (head == nullptr || PointerTarget(vmdb, index, head[0] + 3u) == nullptr) return nullptr;
  return reinterpret_cast<const StringValue*>(head);
}

// An index outside the lock table, or a block without one, reads as not locked and does not fail
// the item.
uint8_t LockBit(Vmdb* vmdb, uint16_t index, uint8_t bit) {
  const uint8_t* flags = TableEntry(vmdb, kTableLockFlags, index, 1);
  return flags != nullptr && (*flags & bit) != 0 ? 1 : 0;
}

// The value's bytes, high byte first.
void PutValue(uint8_t* out, const uint8_t* value, uint32_t width) {
  // Reverses the stored bytes, so it expects values stored low byte first: 34 12 in memory goes
  // out as 12 34.
  for (uint32_t i = 0; i < width; ++i) out[i] = value[width - 1 - i];
}

// The used entries of the call stack (table 29 counts them).
uint16_t CallDepth(const App& app) { return app.vmdb->tables[kTableCallStack].used; }

// ---- Item answers. Each checks its room and writes behind the item's header.

bool Need(uint32_t need, uint32_t room) { return need <= room; }

// Returns the bytes written, terminator included, so an empty text gives 1 and a null one 0. The
// cut at 254 keeps the result at 255 or less, which SystemInfo needs to fit it in one length byte.
uint32_t Text(uint8_t* out, const char* text) {
  if (text == nullptr) return 0;
  const size_t length = std::min<size_t>(std::strlen(text), 254);
  std::memcpy(out, text, length);
  out[length] = 0;
  return static_cast<uint32_t>(length + 1);
}

// The block names: the library table's blocks in order, then those of the
// function-block libraries; one walk for the whole process.
struct BlockWalk {
  enum Phase { kEnded, kLibrary, kFbDll } phase = kEnded;
  int library = 0;
  uint32_t fb_dll = 0;
};
// Starts as kEnded, so asking for the next name before any restart gives an empty text. A restart
// by one client also moves the position for every other.
BlockWalk block_walk;

// Entered when the library table has no block or no further one; without a function-block library
// the walk ends here.
const char* FirstFbDllName() {
  if (FirstFbDllBlock(&block_walk.fb_dll) == 0) {
    block_walk.phase = BlockWalk::kEnded;
    return nullptr;
  }
  block_walk.phase = BlockWalk::kFbDll;
  return FbDllBlockName(block_walk.fb_dll);
}

const char* RestartBlockWalk() {
  block_walk.phase = BlockWalk::kLibrary;
  if (FirstLibraryBlock(&block_walk.library)) return LibraryBlockName(block_walk.library);
  return FirstFbDllName();
}

// Moves from the library blocks to the function-block libraries without a gap, so the caller sees
// one list. After the last name it returns null until the walk is restarted.
const char* NextBlockName() {
  switch (block_walk.phase) {
    case BlockWalk::kLibrary:
      if (NextLibraryBlock(&block_walk.library)) return LibraryBlockName(block_walk.library);
      return FirstFbDllName();
    case BlockWalk::kFbDll:
      if (NextFbDllBlock(&block_walk.fb_dll) != 0) return FbDllBlockName(block_walk.fb_dll);
      block_walk.phase = BlockWalk::kEnded;
      // Reached once per finished walk, because the phase is already kEnded on the next call.
      EndFbDllBlocks(0);
      return nullptr;
    case BlockWalk::kEnded:
      break;
  }
  return nullptr;
}

// Index and lock byte of every locked variable, as many as the text holds.
uint32_t LockedVariables(const App& app, uint8_t* out) {
  // Without an application the answer is just these four zeros, with no end mark.
  std::memset(out, 0, 4);
  if (app.status == nullptr) return 4;
  StoreBe32(out, app.status->locked_count);
  uint32_t n = 4;
  // The smaller of capacity and byte size, so the scan stays inside the table even if the two
  // disagree.
  const uint32_t count = static_cast<uint32_t>(
      std::min<uint64_t>(app.vmdb->tables[kTableLockFlags].capacity, VmdbTableBytes(app.vmdb, kTableLockFlags)));
  const uint8_t* flags = VmdbTableData(app.vmdb, kTableLockFlags);
  // The limit of 248 keeps the text within the one-byte length: entries take 3 bytes from offset
  // 4, so at most 82 fit, ending at 250, and the end mark makes 252. Indexes above 0xFFFF have no
  // 16-bit form. The count sent first can therefore exceed the entries listed.
  for (uint32_t i = 0; flags != nullptr && i < count && i <= 0xFFFF && n <= 248; ++i) {
    if (flags[i] == 0) continue;
    StoreBe16(out + n, static_cast<uint16_t>(i));
    out[n + 2] = flags[i];
    n += 3;
  }
  out[n] = 0xFF;
  out[n + 1] = 0xFF;
  return n + 2;
}

// Writes behind the length byte and returns how much it wrote. It has no room parameter and relies
// on SystemInfo having checked. An unknown sub-code yields an empty text, not a failed query.
uint32_t SystemInfoText(const App& app, uint16_t sub, uint8_t* out) {
  const VmdbStatus* s = app.status;
  switch (sub) {
    // The top bit is set with or without an application.
    case 1: StoreBe32(out, (s != nullptr ? s->options : 0) | 0x80000000u); return 4;
    case 2: StoreBe32(out, 0xFF7FFFFF); return 4;
    case 5: return Text(out, RestartBlockWalk());
    case 6: return Text(out, NextBlockName());
    case 7: return Text(out, kRuntimeName);
    case 8: return Text(out, kBuildText);
    case 10: return LockedVariables(app, out);
    case 11: StoreBe32(out, s != nullptr ? ComputeVmdbSize(app.vmdb->tables) : 0); return 4;
    case 12: {
      const HandleHeap* heap = s != nullptr ? AppHeap(app.vmdb) : nullptr;
      const int64_t free_bytes = heap != nullptr ? HandleHeapFreeBytes(heap) : 0;
      StoreBe32(out, static_cast<uint32_t>(free_bytes));  // a growable heap's "no limit" (-1) reads as all ones
      return 4;
    }
    case 13: StoreBe32(out, s != nullptr ? s->run_seconds : 0); return 4;
    case 14: StoreBe32(out, s != nullptr ? s->run_millis : 0); return 4;
    case 15: StoreBe32(out, 0); return 4;
    default: return 0;
  }
}

bool SystemInfo(const App& app, uint16_t sub, uint8_t* out, uint32_t room, uint32_t* size) {
  // Asks for more than the longest text up front, as the text writers do not check. An item late
  // in a query can thus fail although its own answer would take only 5 bytes.
  if (!Need(280, room)) return false;
  const uint32_t n = SystemInfoText(app, sub, out + 1);
  out[0] = static_cast<uint8_t>(n);
  *size = n + 1;
  return true;
}

bool AppName(const App& app, uint8_t* out, uint32_t room, uint32_t* size) {
  // Length byte, up to 15 characters and a terminator. Without an application the answer is two
  // zero bytes.
  if (!Need(17, room)) return false;
  const size_t n = app.status != nullptr ? strnlen(app.status->app_name, 15) : 0;
  out[0] = static_cast<uint8_t>(n);
  if (n != 0) std::memcpy(out + 1, app.status->app_name, n);
  out[n + 1] = 0;
  *size = static_cast<uint32_t>(n + 2);
  return true;
}

bool StatusFlags(const App& app, uint8_t* out, uint32_t room, uint32_t* size) {
  // The length of the answer depends on the held flag: the flags alone take 2 bytes, while a held
  // application adds a program and a position for 6.
  const VmdbStatus* s = app.status;
  const bool held = s != nullptr && (s->flags & kStatusHeld) != 0;
  *size = held ? 6 : 2;
  if (!Need(*size, room)) return false;
  StoreBe16(out, s != nullptr ? s->flags : 0);
  if (!held) return true;
  uint16_t program = s->held_program;
  if (const uint16_t depth = CallDepth(app); depth != 0) {
    const auto* entry =
        reinterpret_cast<const CallStackEntry*>(TableEntry(app.vmdb, kTableCallStack, depth, sizeof(CallStackEntry)));
    if (entry != nullptr) program = entry->program;
  }
  StoreBe16(out + 2, program);
  StoreBe16(out + 4, s->held_position);
  return true;
}

bool Word(uint32_t value, uint8_t* out, uint32_t room, uint32_t* size) {
  if (!Need(4, room)) return false;
  StoreBe32(out, value);
  *size = 4;
  return true;
}

// An unknown index answers 0 and leaves the rest of the query intact; Timing does the same.
uint32_t Stamps(const VmdbStatus& s, uint16_t index) {
  switch (index) {
    case 0: return s.code_stamp;
    case 1: return s.image_crc;
    default: return 0;
  }
}

uint32_t Timing(const VmdbStatus& s, uint16_t index) {
  switch (index) {
    case 0: return s.timing.last_us;
    case 1: return s.timing.period_us;
    case 2: return s.timing.longest_us;
    case 3: return s.overruns;
    default: return 0;
  }
}

// Codes 9 to 13: lock byte and value, from the item's table or the raw area.
bool Value(const App& app, const Item& item, uint8_t* out, uint32_t room, uint32_t* size) {
  static constexpr struct {
    uint16_t type;
    uint8_t width;
  } kGroups[] = {{kTypeUsint, 1}, {kTypeUint, 2}, {kTypeUdint, 4}, {kTypeUlint, 8}, {kTypeTime, 4}};
  // AnswerItem lets only codes 9 to 13 through, which keeps the subscript within 0 to 4. Code 11
  // picks the third group, 4 bytes wide, for an answer of 5 with the lock byte.
  const auto& group = kGroups[item.code - 9];
  if (!Need(1u + group.width, room)) return false;
  // Stays 0 for a prefixed item, since a raw offset is not looked up in the lock table here.
  uint8_t lock = 0;
  const auto* value = item.prefixed ? RawBytes(app.vmdb, item.offset, group.width)
                                    : static_cast<const uint8_t*>(VarAddress(app.vmdb, group.type, item.index, &lock));
  if (value == nullptr) return false;
  out[0] = lock;
  PutValue(out + 1, value, group.width);
  *size = 1u + group.width;
  return true;
}

// Layout is lock byte, length, characters and a terminator, so 5 characters take 8 bytes. Callers
// pass a failed lookup on as null, which is refused here.
bool PutString(const StringValue* value, uint8_t lock, uint8_t* out, uint32_t room, uint32_t* size) {
  if (value == nullptr) return false;
  const uint32_t length = StringValueLength(value);
  if (!Need(length + 3, room)) return false;
  out[0] = lock;
  out[1] = static_cast<uint8_t>(length);
  std::memcpy(out + 2, value->chars(), length);
  out[2 + length] = 0;
  *size = length + 3;
  return true;
}

bool StringItem(const App& app, const Item& item, uint8_t* out, uint32_t room, uint32_t* size) {
  uint8_t lock = 0;
  const StringValue* value;
  if (item.prefixed) {
    value = RawString(app.vmdb, item.offset);
    // Offset 0 reads the lock byte of index 0, as the workbench has always seen it.
    if (item.offset == 0) lock = LockBit(app.vmdb, 0, kLockString);
  } else {
    value = static_cast<const StringValue*>(VarAddress(app.vmdb, kTypeString, item.index, &lock));
  }
  return PutString(value, lock, out, room, size);
}

// Codes 20 to 25: the variable a pointer-table entry names.
bool PointerValue(const App& app, const Item& item, uint8_t* out, uint32_t room, uint32_t* size) {
  const uint8_t lock = LockBit(app.vmdb, item.index, kLockByPointer);
  // Handled before the width table, which has entries for codes 20 to 24 only.
  if (item.code == 25) return PutString(PointerString(app.vmdb, item.index), lock, out, room, size);
  static constexpr uint8_t kWidths[] = {1, 2, 4, 8, 4};  // codes 20 to 24
  const uint8_t width = kWidths[item.code - 20];
  if (!Need(1u + width, room)) return false;
  // The whole width must lie in the block, so a pointer whose target is cut off at the end fails
  // the query.
  const uint8_t* value = PointerTarget(app.vmdb, item.index, width);
  if (value == nullptr) return false;
  out[0] = lock;
  PutValue(out + 1, value, width);
  *size = 1u + width;
  return true;
}

bool ProgramFlags(const App& app, uint16_t index, uint8_t* out, uint32_t room, uint32_t* size) {
  if (!Need(2, room)) return false;
  const auto* entry =
      reinterpret_cast<const ProgramEntry*>(TableEntry(app.vmdb, kTablePrograms, index, sizeof(ProgramEntry)));
  // An index past the program table fails the whole query; a client cannot probe for the last
  // program without losing the other answers.
  if (entry == nullptr) return false;
  StoreBe16(out, entry->flags);
  *size = 2;
  return true;
}

bool EngineError(const App& app, uint8_t* out, uint32_t room, uint32_t* size) {
  if (!Need(8, room)) return false;
  // These zeros are what goes out when no application is loaded, one of the few items that works
  // without one.
  uint16_t code = 0, argument = 0;
  uint32_t position = 0;
  if (app.status != nullptr) PopEngineError(app.vmdb, &code, &argument, &position);
  StoreBe16(out, code);
  StoreBe16(out + 2, argument);
  StoreBe32(out + 4, position);
  *size = 8;
  return true;
}

// The unresolved names, each behind a blank (the first) or a comma; a name
// that no longer fits is skipped and the next ones are still tried.
bool UnresolvedNames(const App& app, uint8_t* out, uint32_t room, uint32_t* size) {
  // Covers the worst case of a length byte, 255 bytes of text and a terminator, so the loop only
  // has to watch the text limit.
  if (!Need(257, room)) return false;
  uint32_t n = 0;
  for (int i = 0; i < kUnresolvedNameCapacity; ++i) {
    const char* name = GetUnresolvedName(app.vmdb, i);
    // The first empty place ends the list; later ones are not looked at.
    if (name == nullptr) break;
    const size_t length = strnlen(name, kUnresolvedNameSize - 1);
    // Counts the separator too: with 250 bytes used, a name of 4 fills the text to exactly 255,
    // and one of 5 is passed over.
    if (n + 1 + length > 255) continue;
    out[1 + n] = n == 0 ? ' ' : ',';
    std::memcpy(out + 2 + n, name, length);
    n += static_cast<uint32_t>(1 + length);
  }
  out[0] = static_cast<uint8_t>(n);
  out[1 + n] = 0;
  *size = n + 2;
  return true;
}

bool Step(const App& app, const Item& item, uint8_t* out, uint32_t room, uint32_t* size) {
  // Code 33 gives the same two bytes as code 18 and appends the elapsed time.
  const uint32_t need = item.code == 33 ? 6 : 2;
  if (!Need(need, room)) return false;
  const auto* step = reinterpret_cast<const SfcStep*>(TableEntry(app.vmdb, kTableSfcSteps, item.index, sizeof(SfcStep)));
  if (step == nullptr) return false;
  // States 1 and 3 both go out as 1, so the client cannot tell them apart.
  out[0] = step->state == 1 || step->state == 3 ? 1 : 0;
  out[1] = static_cast<uint8_t>(step->flag);
  if (item.code == 33) StoreBe32(out + 2, step->elapsed);
  *size = need;
  return true;
}

bool Transition(const App& app, uint16_t index, uint8_t* out, uint32_t room, uint32_t* size) {
  if (!Need(2, room)) return false;
  const uint8_t* entry = TableEntry(app.vmdb, kTableSfcTransitions, index, sizeof(SfcTransition));
  if (entry == nullptr) return false;
  // Any non-zero first byte is reduced to 1, while the `brk` byte goes out as stored.
  out[0] = entry[0] != 0 ? 1 : 0;
  out[1] = entry[offsetof(SfcTransition, brk)];
  *size = 2;
  return true;
}

bool Recorder(const App& app, uint8_t code, uint8_t* out, uint32_t room, uint32_t* size) {
  const bool settings = code == 26;
  *size = settings ? kRecorderSettingsSize : kRecorderSamplesSize;
  // The export functions are given no room, so their fixed size has to be checked before the call.
  // If one returns false, the query fails.
  if (!Need(*size, room)) return false;
  return settings ? ExportRecorderSettings(app.vmdb, out) : ExportRecorderSamples(app.vmdb, out);
}

// Must be asked before WriteDescription and with the same form, because the writer takes no limit
// and the two forms have separate size functions.
uint32_t DescriptionSize(Vmdb* vmdb, bool long_form, uint16_t position) {
  return long_form ? SymbolDescSizeLong(vmdb, position) : SymbolDescSize(vmdb, position);
}

void WriteDescription(Vmdb* vmdb, bool long_form, uint16_t position, uint8_t* out) {
  if (long_form) {
    WriteSymbolDescLong(vmdb, position, out);
  } else {
    WriteSymbolDesc(vmdb, position, out);
  }
}

bool Description(const App& app, const Item& item, uint8_t* out, uint32_t room, uint32_t* size) {
  const bool long_form = item.code == 34;
  *size = DescriptionSize(app.vmdb, long_form, item.index);
  if (!Need(*size, room)) return false;
  WriteDescription(app.vmdb, long_form, item.index, out);
  return true;
}

// A breakpoint slot (128 to 143, unless one-shot), else a call level.
bool BreakpointOrCall(const App& app, uint16_t index, uint8_t* out, uint32_t room, uint32_t* size) {
  // An index that matches neither a breakpoint slot nor a call level is no error: it answers four
  // zero bytes.
  if (!Need(4, room)) return false;
  const VmdbStatus& s = *app.status;
  uint16_t program = 0, position = 0;
  // A slot of kind 2 fails this test and goes on to the call-level one, so index 130 gives zeros
  // unless the stack is at least 130 deep.
  if (index >= 128 && index < 128 + 16 && s.breakpoints[index - 128].kind != 2) {
    const VmdbBreakpoint& slot = s.breakpoints[index - 128];
    // Kind 3 is marked in the top bit of the program number: program 5 goes out as 0x8005.
    program = static_cast<uint16_t>(slot.program) | (slot.kind == 3 ? 0x8000 : 0);
    position = static_cast<uint16_t>(slot.position);
  } else if (index >= 1 && index <= CallDepth(app)) {
    // Levels count from 1 and the table from 0, so level 1 reads entry 0.
    const auto* entry = reinterpret_cast<const CallStackEntry*>(
        TableEntry(app.vmdb, kTableCallStack, index - 1u, sizeof(CallStackEntry)));
    if (entry != nullptr) {
      program = entry->program;
      position = static_cast<uint16_t>(entry->position - 2);
    }
  }
  StoreBe16(out, program);
  StoreBe16(out + 2, position);
  *size = 4;
  return true;
}

// A piece of 512 bytes of the type-text section, which must lie in the image:
// a section whose size word reaches past the image's end counts as ending there.
bool TypeTexts(const App& app, uint16_t index, uint8_t* out, uint32_t room, uint32_t* size) {
  // Eight bytes of header and a full piece of 512. The total size is sent with each piece, so a
  // client knows from the first one how many to ask for.
  if (!Need(520, room)) return false;
  uint32_t s = 0;
  const uint8_t* section = nullptr;
  if ((app.status->flags & kStatusRawArea) != 0) {
    const CodeImage image{VmdbCodeBase(app.vmdb), VmdbCodeSize(app.vmdb)};
    section = image.data != nullptr ? CodeTypeTexts(image) : nullptr;
    // Fewer than 4 bytes up to the image's end cannot hold the size word; the section then counts
    // as empty.
    const uint64_t inside = section != nullptr ? static_cast<uint64_t>(image.data + image.size - section) : 0;
    if (inside >= 4) s = static_cast<uint32_t>(std::min<uint64_t>(LoadU32(section), inside));
  }
  const uint32_t p = 512u * index;
  // Testing p >= s first keeps s - p from wrapping. For a section of 1300 bytes, index 2 starts at
  // 1024 and sends 276 bytes, and index 3 starts at 1536 and sends none.
  const uint32_t d = s == 0 || p >= s ? 0 : std::min<uint32_t>(512, s - p);
  StoreBe32(out, s);
  StoreBe16(out + 4, static_cast<uint16_t>(d));
  StoreBe16(out + 6, 0);
  if (d != 0) std::memcpy(out + 8, section + p, d);
  *size = 8 + d;
  return true;
}

// The writers for all other codes use the status or the tables without a null test, so a code may
// be listed here only if its writer copes with a null status.
bool NeedsApplication(uint8_t code) {
  return !(code == kInfoSystem || code == kInfoAppName || code == kInfoStatus || code == kInfoMarker || code == 16);
}

// The `size` result counts the bytes behind the item's header and has meaning only when true is
// returned. Of the writers, only those for codes 9 to 14 use a raw offset.
bool AnswerItem(const App& app, const Item& item, uint8_t* out, uint32_t room, uint32_t* size) {
  if (NeedsApplication(item.code) && app.status == nullptr) return false;
  const VmdbStatus* s = app.status;
  switch (item.code) {
    case kInfoSystem: return SystemInfo(app, item.index, out, room, size);
    case kInfoAppName: return AppName(app, out, room, size);
    case kInfoStatus: return StatusFlags(app, out, room, size);
    case kInfoMarker:
      if (!Need(4, room)) return false;
      std::memcpy(out, ".XTI", 4);
      *size = 4;
      return true;
    case 4: return Word(s->descriptor_word34, out, room, size);
    case 5: return Word(s->descriptor_word16, out, room, size);
    case 6: return Word(Stamps(*s, item.index), out, room, size);
    case 7: return Word(Timing(*s, item.index), out, room, size);
    case 9: case 10: case 11: case 12: case 13: return Value(app, item, out, room, size);
    case 14: return StringItem(app, item, out, room, size);
    case 15: return ProgramFlags(app, item.index, out, room, size);
    case 16: return EngineError(app, out, room, size);
    case 17: return UnresolvedNames(app, out, room, size);
    case 18: case 33: return Step(app, item, out, room, size);
    case 19: return Transition(app, item.index, out, room, size);
    case 20: case 21: case 22: case 23: case 24: case 25: return PointerValue(app, item, out, room, size);
    case 26: case 27: return Recorder(app, item.code, out, room, size);
    case 28: case 34: return Description(app, item, out, room, size);
    case 29: return BreakpointOrCall(app, item.index, out, room, size);
    case 30:
      if (!Need(256, room)) return false;
      std::memset(out, 0xFF, 256);
      *size = 256;
      return true;
    case 32: return TypeTexts(app, item.index, out, room, size);
    default: return false;  // 8, 31 and 35 and above
  }
}

// Reads the next item, plain or behind the raw-area prefix; false when its
// bytes were not all received.
bool ReadItem(const uint8_t* request, uint32_t size, uint32_t* at, bool raw_area, Item* item) {
  if (*at >= size) return false;
  const uint8_t* p = request + *at;
  // The prefix is recognised only if the application has a raw area; otherwise the same byte is
  // taken as the code of a plain 3-byte item.
  if (p[0] == kInfoRawPrefix && raw_area) {
    if (size - *at < kPrefixedItemSize) return false;
    item->prefixed = true;
    item->code = p[1];
    item->offset = LoadBe32(p + 2);
    *at += kPrefixedItemSize;
    return true;
  }
  // The test above ensures *at < size, so this difference cannot wrap.
  if (size - *at < kHeaderSize) return false;
  item->code = p[0];
  item->index = LoadBe16(p + 1);
  *at += kHeaderSize;
  return true;
}

// Builds the answer behind a count byte that is filled in last. After each item, length_ + budget_
// is again 1 + kInfoQueryBudget, so the caller's buffer must hold that many bytes.
class Answer {
 public:
  explicit Answer(uint8_t* out) : out_(out) {}

  // Header and answer of one item; false when the item fails the query.
  bool Add(const App& app, const Item& item) {
    // Demands at least one byte beyond the header, so budget_ cannot wrap when the header is taken
    // off.
    if (budget_ <= kHeaderSize) return false;
    uint8_t* header = out_ + length_;
    header[0] = item.code;
    StoreBe16(header + 1, item.prefixed ? 0 : item.index);
    // Taken off before the call so that the writer sees only the room behind the header. Took
    // subtracts just the payload, so whoever calls it must have done this step first.
    budget_ -= kHeaderSize;
    uint32_t size = 0;
    if (!AnswerItem(app, item, header + kHeaderSize, budget_, &size)) return false;
    Took(size);
    // Tells ContinueDescriptions whether the requested description was long enough to start a run.
    last_size_ = size;
    return true;
  }

  // After a description that ends the request: the descriptions of the
  // following variables, each as an item of its own, while they fit and run.
  void ContinueDescriptions(const App& app, const Item& item) {
    const bool long_form = item.code == 34;
    const uint32_t reserve = long_form ? 17 : 15;
    const uint32_t least = long_form ? 17 : 13;
    if (items_ >= kDescriptionRun || last_size_ < reserve) return;
    // Counts in 32 bits, so the loop ends after 0xFFFF; a 16-bit counter would wrap to 0 and begin
    // again.
    for (uint32_t next = item.index + 1u; next <= 0xFFFF && items_ < kDescriptionRun; ++next) {
      const auto position = static_cast<uint16_t>(next);
      const uint32_t size = DescriptionSize(app.vmdb, long_form, position);
      // The reserve also covers the 3 header bytes. In the short form a description of 20 bytes
      // needs 35 left; after it is written, 12 remain.
      if (size + reserve > budget_) return;
      uint8_t* header = out_ + length_;
      header[0] = item.code;
      StoreBe16(header + 1, position);
      WriteDescription(app.vmdb, long_form, position, header + kHeaderSize);
      budget_ -= kHeaderSize;
      Took(size);
      // A short one (the zeros past the last variable among them) ends the run.
      if (size < least) return;
    }
  }

  uint32_t Finish() {
    // Can exceed the count in the request when a run was added. It still fits a byte: a request
    // names at most 255 items, and a run neither starts nor continues once there are 50.
    out_[0] = static_cast<uint8_t>(items_);
    return length_;
  }

 private:
  void Took(uint32_t size) {
    budget_ -= size;
    length_ += kHeaderSize + size;
    ++items_;
  }

  uint8_t* out_;
  uint32_t length_ = 1;
  uint32_t budget_ = kInfoQueryBudget;
  uint32_t items_ = 0;
  uint32_t last_size_ = 0;
};

}  // namespace

// Returns the answer's length, or 0 for an empty request or a failed item; the buffer may then
// hold a partial answer that must not be sent. A count of 0 gives a valid answer of one zero byte.
// Request bytes behind the last counted item are ignored.
uint32_t AnswerInfoQuery(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* answer) {
  if (size == 0) return 0;
  const App app{vmdb, vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr};
  const bool raw_area = app.status != nullptr && VmdbHasRawArea(vmdb);
  Answer out(answer);
  const uint32_t count = request[0];
  uint32_t at = 1;
  for (uint32_t i = 0; i < count; ++i) {
    Item item;
    if (!ReadItem(request, size, &at, raw_area, &item) || !out.Add(app, item)) return 0;
    // Only the last item may be continued, because the extra descriptions would otherwise stand
    // between the answers the client expects next.
    if (i + 1 == count && (item.code == 28 || item.code == 34)) out.ContinueDescriptions(app, item);
  }
  return out.Finish();
}

}  // namespace velmora
