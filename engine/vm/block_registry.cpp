/*
 * Connects the function blocks and custom functions named in a code image with their handlers and
 * drives their life cycle. WalkBlockRegistry visits the provided blocks and applies one operation
 * to each, which serves counting, sizing, class registration and lookup alike. Binding must run in
 * order: BindBlockClasses fills the class table and places class data, then BindBlockInstances
 * finds each instance's class there. Afterwards the restart, end-of-cycle and exit functions walk
 * the bound tables. Class rows start at 0, instance and custom function rows at 1.
 */
#include "vm/block_registry.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/code_image.h"
#include "foundation/error_queue.h"
#include "foundation/function_table.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "services/block_library.h"
#include "vm/block_tables.h"
#include "vm/threaded_code.h"

namespace velmora {

// The order here is the order of registration: BindBlockClasses appends the provided names one
// after another, so it decides the class positions and where class data lies.
const char* const kBuiltinBlockNames[kBuiltinBlockCount] = {
    "R_TRIG",       "F_TRIG",        "RS",           "SR",           "CTU",          "CTD",
    "CTUD",         "CMP",           "SEMA",         "TON",          "TOF",          "TP",
    "BLINK",        "STACKINT",      "SERIO",        "SERIO_B",      "AVERAGE",      "HYSTER",
    "LIM_ALRM",     "INTEGRAL",      "DERIVATE",     "FILTERORDER1", "PWM",          "SIG_GEN",
    "RAMP",         "CURVELIN",      "SURFLIN",      "UNPACK8",      "TOFR",         "TPR",
    "PLS",          "FLIPFLOP",      "BLINKA",       "DTAT",         "DTCURDATETIME", "DTEVERY",
    "FIFO",         "LIFO",          "ALARM_M",      "ALARM_A",      "LOGFILECSV",   "TMU",
    "TMUSEC",       "TMD",           "MBSLAVEUDP",   "MBSLAVEUDPEX", "MBSLAVERTU",   "MBSLAVERTUEX",
    "MBSLAVERTUEXD", "SIGPLAY",      "ISFCSTEP",     "ISFCINITSTEP", "AVERAGEL",     "HYSTERACC",
    "MBMASTERTCP",  "MBMASTERRTU",   "MBSLAVETCP",   "MBSLAVETCPEX", "MBSLAVELASTREQ",
};

const char* const kLibraryTableBlockNames[kLibraryTableBlockCount] = {
    "TXBMANAGER",      "TXBAPPEND",       "TXBAPPENDLINE",   "TXBAPPENDTXB",    "TXBAPPENDEOL",
    "TXBCLEAR",        "TXBCOPY",         "TXBFREE",         "TXBGETDATA",      "TXBLASTERROR",
    "TXBGETLENGTH",    "TXBGETLINE",      "TXBGETSTRING",    "TXBNEW",          "TXBNEWSTRING",
    "TXBREADFILE",     "TXBREWIND",       "TXBSETDATA",      "TXBSETSTRING",    "TXBWRITEFILE",
    "TXBANSITOUTF8",   "TXBUTF8TOANSI",   "TXBSENDTCP",      "TXBRCVTCP",       "XMLMANAGER",
    "XMLADDCHILD",     "XMLCHECKTAGNAME", "XMLFIRSTCHILD",   "XMLFREEDOC",      "XMLLASTERROR",
    "XMLGETSYBVALUE",  "XMLGETTAGATTRIB", "XMLGETTAGCONT",   "XMLGETTAGCONTT",  "XMLGETTAGNAME",
    "XMLNEWDOC",       "XMLNEXTCHILD",    "XMLPARSEDOCFILE", "XMLPARSEDOCTXB",  "XMLSETSYBVALUE",
    "XMLSETTAGATTRIB", "XMLSETTAGCONT",   "XMLSETTAGCONTT",  "XMLWRITEDOCFILE", "XMLWRITEDOCTXB",
    "XMLGETPARENT",    "HMINEWMENU",      "HMINEWMENUITEM",  "HMIDELMENU",      "HMIRENAMEMENU",
    "HMIMENU",         "ARCOUNT",         "ARFIND",          "ARFILL",          "ARMIN",
    "ARMAX",           "ARSORT",          "PID",             "CTUR",            "CTDR",
    "CTUDR",           "COM_CLOSE",       "COM_OPEN",        "COM_RECV",        "COM_SEND",
    "COM_SENDSTRING",
};

// Looked up through the same LibraryTableHandler as the list above, but LibraryBlockHandler's
// index does not reach these names; the registry walk does.
const char* const kRedundancyBlockNames[kRedundancyBlockCount] = {
    "GETACTIVERTSTAT", "GETACTIVEEXSTAT", "ACTIVERTSWITCH", "ACTIVESYNSWITCH",
};

namespace {

// The name is a copy, so the caller's string may go away; the handler is a bare pointer, so its
// code must stay loaded while the entry is in use.
struct FbDllEntry {
  char name[kBlockNameSize];
  BlockHandler handler;
};

struct FbDllTable {
  FbDllEntry blocks[kFbDllBlockCapacity];
  uint32_t block_count;
  uint32_t library_count;
};

// One table for the process, shared by every VMDB and without a lock. Entries 0 to block_count - 1
// are filled.
FbDllTable fb_dlls{};

// Clearing first leaves a terminating zero whatever the length: a longer name is cut to
// kBlockNameSize - 1 characters.
void CopyBlockName(char (&target)[kBlockNameSize], std::string_view name) {
  std::memset(target, 0, sizeof target);
  std::memcpy(target, name.data(), std::min<size_t>(name.size(), kBlockNameSize - 1));
}

uint32_t Saturate32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// A handler's size answer, rounded. A negative answer reads as a huge size,
// which then fails the sizing instead of shrinking it.
uint64_t AskSize(BlockHandler handler, uint16_t command) {
  // An answer of -1 becomes 4294967295 before the rounding.
  return RoundBlockSize(static_cast<uint32_t>(handler(command, nullptr, nullptr, nullptr, nullptr)));
}

// Rows of a table that lie inside it: a damaged saved block must not make a
// walk leave the table.
uint32_t Rows(const Vmdb* vmdb, int table) {
  const VmdbTable& t = vmdb->tables[table];
  if (t.element_size == 0) return 0;
  // Capacity 100 with 20-byte elements in 1000 bytes gives 50 rows.
  return static_cast<uint32_t>(std::min<uint64_t>(t.capacity, VmdbTableBytes(vmdb, table) / t.element_size));
}

// The used count, held to rows that exist: entries 0 .. used - 1 of a 0-based
// table, 1 .. used of a 1-based one (first_row 1).
uint32_t UsedRows(const Vmdb* vmdb, int table, uint32_t first_row) {
  const uint32_t rows = Rows(vmdb, table);
  // With 10 rows and a used count of 12, a 1-based table gives 9 and a 0-based one 10.
  return std::min<uint32_t>(vmdb->tables[table].used, rows > first_row ? rows - first_row : 0);
}

// A table whose element size differs from the struct is refused, since indexing it as T would read
// across rows. Callers treat the null as a table without rows.
template <class T>
T* TableRows(Vmdb* vmdb, int table) {
  if (vmdb->tables[table].element_size != sizeof(T)) return nullptr;
  return VmdbTableAs<T>(vmdb, table);
}

// Handlers are stored as function-table indexes and data as engine addresses, so both are turned
// into pointers on every call. An index without a function answers 0, the same as a block that
// declines.
int CallBlock(Vmdb* vmdb, FunctionIndex handler, uint16_t command, EngineAddr class_data,
              EngineAddr instance_data, const uint16_t* params) {
  auto fn = FunctionAs<BlockHandler>(vmdb, handler);
  if (fn == nullptr) return 0;
  return fn(command, vmdb, FromEngine(vmdb, class_data), FromEngine(vmdb, instance_data), params);
}

void SetUnresolved(Vmdb* vmdb) {
  if (VmdbStatus* status = GetVmdbStatus(vmdb)) status->flags |= kStatusUnresolved;
}

void ListUnresolved(Vmdb* vmdb, std::string_view name) { AddUnresolvedName(vmdb, std::string(name).c_str()); }

// Adds one row behind the last used one. The handler is asked for both sizes now, and the row
// keeps them for placing data later. used and keep_from advance together.
void AppendClass(const char* name, BlockHandler handler, Vmdb* vmdb) {
  VmdbTable& t = vmdb->tables[kTableBlockClasses];
  BlockClass* classes = TableRows<BlockClass>(vmdb, kTableBlockClasses);
  if (classes == nullptr || t.used >= Rows(vmdb, kTableBlockClasses)) return;  // full: dropped silently
  BlockClass& entry = classes[t.used];
  std::memset(&entry, 0, sizeof entry);
  CopyBlockName(entry.name, name);
  entry.class_data_size = Saturate32(AskSize(handler, kBlockClassDataSize));
  entry.instance_data_size = Saturate32(AskSize(handler, kBlockInstanceDataSize));
  entry.handler = RegisterFunction(handler);
  entry.flags = kBlockClassRegistered;
  ++t.used;
  ++t.keep_from;
}

}  // namespace

// ---------------------------------------------------------------------------
// Library table

BlockHandler LibraryBlockHandler(int i) {
  if (i < 0 || i >= kLibraryTableBlockCount) return nullptr;
  return Blocks().LibraryTableHandler(kLibraryTableBlockNames[i]);
}

const char* LibraryBlockName(int i) {
  if (i < 0 || i >= kLibraryTableBlockCount) return nullptr;
  return kLibraryTableBlockNames[i];
}

bool FirstLibraryBlock(int* cursor) {
  *cursor = 0;
  return LibraryBlockHandler(0) != nullptr;
}

// Moves on by one and stops at the first name without a handler, even if later names have one.
// LibraryBlockHandler also ends the walk at the end of the list.
bool NextLibraryBlock(int* cursor) {
  ++*cursor;
  return *cursor < kLibraryTableSize && LibraryBlockHandler(*cursor) != nullptr;
}

// ---------------------------------------------------------------------------
// Function-block-library blocks

bool AddFbDllBlocks(const FbDllBlock* blocks, uint32_t count) {
  // Only a full library table makes the call fail. Blocks beyond the block capacity are dropped
  // while the result stays true, and a library counts even when none of its names was taken.
  if (fb_dlls.library_count >= kFbDllLibraryCapacity) return false;
  ++fb_dlls.library_count;
  for (uint32_t i = 0; i < count && fb_dlls.block_count < kFbDllBlockCapacity; ++i) {
    // An empty name would end the table for every reader.
    if (blocks[i].name == nullptr || blocks[i].name[0] == '\0') continue;
    FbDllEntry& entry = fb_dlls.blocks[fb_dlls.block_count++];
    CopyBlockName(entry.name, blocks[i].name);
    entry.handler = blocks[i].handler;
  }
  return true;
}

void ClearFbDllBlocks() { fb_dlls = FbDllTable{}; }
uint32_t FbDllBlockCount() { return fb_dlls.block_count; }
uint32_t FbDllLibraryCount() { return fb_dlls.library_count; }

// ---------------------------------------------------------------------------
// Walks

void RegistryOp(const char* name, BlockHandler handler, uint16_t operation, RegistryRecord* record,
                uint8_t* go_on) {
  // The counting, summing and appending operations leave go_on alone, so they see every provided
  // block; the two lookups clear it at their first hit.
  switch (operation) {
    case kRegistryCount:
      ++record->count;
      break;
    case kRegistryAppendClass:
      if (record->vmdb != nullptr) AppendClass(name, handler, record->vmdb);
      break;
    case kRegistryClassDataSize:
      record->total += AskSize(handler, kBlockClassDataSize);
      break;
    // A built-in class is found by the 16-bit class code its handler reports, any other by name.
    case kRegistryInstanceSize: {
      if (*go_on == 0) break;
      const bool match = record->by_class_code
                             ? static_cast<uint16_t>(handler(kBlockClassCode, nullptr, nullptr, nullptr, nullptr)) ==
                                   record->class_code
                             : record->name == name;
      if (match) {
        record->total += AskSize(handler, kBlockInstanceDataSize);
        *go_on = 0;
      }
      break;
    }
    case kRegistryHandlerByName:
      if (*go_on == 1 && record->name == name) {
        record->handler = handler;
        *go_on = 0;
      }
      break;
    default:
      break;
  }
}

// Returns 1 when the walk reached the end and 0 when a lookup stopped it. Built-in blocks and all
// others are separate walks, so a caller that wants the whole registry makes two calls with the
// same record.
uint8_t WalkBlockRegistry(uint16_t operation, RegistryRecord* record, bool builtins) {
  uint8_t go_on = 1;
  auto visit = [&](const char* name, BlockHandler handler) {
    if (handler == nullptr) return true;  // not provided: never registered, never called
    RegistryOp(name, handler, operation, record, &go_on);
    return go_on != 0;
  };
  if (builtins) {
    for (const char* name : kBuiltinBlockNames) {
      if (!visit(name, Blocks().BuiltinHandler(name))) return go_on;
    }
    return go_on;
  }
  // The order settles equal names: library-table blocks come first, then redundancy blocks, then
  // those of function-block libraries, and a lookup by name takes the first.
  for (int i = 0; i < kLibraryTableBlockCount; ++i) {
    if (!visit(kLibraryTableBlockNames[i], LibraryBlockHandler(i))) return go_on;
  }
  for (const char* name : kRedundancyBlockNames) {
    if (!visit(name, Blocks().LibraryTableHandler(name))) return go_on;
  }
  for (uint32_t i = 0; i < fb_dlls.block_count; ++i) {
    if (!visit(fb_dlls.blocks[i].name, fb_dlls.blocks[i].handler)) return go_on;
  }
  return go_on;
}

// ---------------------------------------------------------------------------
// Sizing

uint32_t CountRegisteredBlocks() {
  // One record runs through both walks, so the count covers both halves. These are the same blocks
  // that BindBlockClasses tries to append, one row each.
  RegistryRecord record;
  WalkBlockRegistry(kRegistryCount, &record, true);
  WalkBlockRegistry(kRegistryCount, &record, false);
  return record.count;
}

uint32_t SumBlockClassDataSize() {
  RegistryRecord record;
  WalkBlockRegistry(kRegistryClassDataSize, &record, true);
  WalkBlockRegistry(kRegistryClassDataSize, &record, false);
  return Saturate32(record.total);
}

uint32_t BlockInstanceDataSize(const CodeImage& image) {
  uint32_t class_count = 0;
  const uint8_t* classes = CodeFbClassList(image, &class_count);
  uint64_t total = 0;
  FbInstanceWalker instances(image);
  FbInstanceEntry instance;
  while (instances.Next(&instance)) {
    // A fresh record for each instance: the total and the search mode must not carry over to the
    // next.
    RegistryRecord record;
    if (instance.built_in != 0) {
      record.by_class_code = true;
      record.class_code = instance.class_code;
      WalkBlockRegistry(kRegistryInstanceSize, &record, true);
    } else {
      for (uint32_t i = 0; i < class_count; ++i) {
        const FbClassEntry entry = FbClassAt(classes, i);
        // The instance holds only a class code; the class list turns it into the name that the
        // registry is searched by. A code that is not listed adds nothing.
        if (static_cast<uint16_t>(entry.class_code) != instance.class_code) continue;
        record.name = entry.name;
        WalkBlockRegistry(kRegistryInstanceSize, &record, false);
        break;
      }
    }
    total += record.total;
  }
  // The image's own figure is the lower limit: blocks that sum to 480 bytes against 512 in the
  // image give 512.
  return Saturate32(std::max<uint64_t>(total, CodeFbInstanceDataSize(image)));
}

// ---------------------------------------------------------------------------
// Binding

uint16_t BindBlockClasses(const CodeImage& image, Vmdb* vmdb) {
  VmdbTable& t = vmdb->tables[kTableBlockClasses];
  t.used = 0;
  t.keep_from = 0;
  RegistryRecord record;
  record.vmdb = vmdb;
  WalkBlockRegistry(kRegistryAppendClass, &record, true);
  WalkBlockRegistry(kRegistryAppendClass, &record, false);
  BlockClass* entries = TableRows<BlockClass>(vmdb, kTableBlockClasses);
  const uint32_t used = entries != nullptr ? UsedRows(vmdb, kTableBlockClasses, 0) : 0;

  // Class data is laid out in table order. An entry whose data would leave
  // table 14 ends the table there, like a full table.
  const uint64_t area = vmdb->tables[kTableClassData].address;
  const uint64_t area_end = area + VmdbTableBytes(vmdb, kTableClassData);
  uint64_t next = area;
  uint32_t placed = 0;
  for (; placed < used; ++placed) {
    // With 100 bytes at address 1000 and three classes of 40 bytes, the first two go to 1000 and
    // 1040; the third would end at 1120, past 1100, so the table ends with two rows.
    if (next + entries[placed].class_data_size > area_end) break;
    entries[placed].class_data = static_cast<EngineAddr>(next);
    next += entries[placed].class_data_size;
  }
  t.used = t.keep_from = static_cast<uint16_t>(placed);

  uint32_t class_count = 0;
  const uint8_t* classes = CodeFbClassList(image, &class_count);
  for (uint32_t k = 0; k < class_count; ++k) {
    const FbClassEntry code_class = FbClassAt(classes, k);
    bool found = false;
    for (uint32_t i = 0; i < placed && !found; ++i) {
      if (std::string_view(entries[i].name) != code_class.name) continue;
      // This code is what BindBlockInstances searches for, so the class list must be matched
      // before any instance is bound.
      entries[i].code_class_index = static_cast<uint16_t>(code_class.class_code);
      found = true;
    }
    if (!found && code_class.required != 0) ListUnresolved(vmdb, code_class.name);
  }

  // Runs last, when every class has its data address and the code classes are matched. No instance
  // is involved, hence the address 0.
  for (uint32_t i = 0; i < placed; ++i) {
    CallBlock(vmdb, entries[i].handler, kBlockClassInit, entries[i].class_data, 0, nullptr);
  }
  return 0;
}

// Needs the class table from BindBlockClasses. With init true each resolved instance is
// initialised and asked about its end-of-cycle hook; with init false this loop calls no block
// handler and leaves the instance data as it is.
uint16_t BindBlockInstances(const CodeImage& image, Vmdb* vmdb, bool init) {
  VmdbTable& t = vmdb->tables[kTableBlockInstances];
  t.used = 0;
  t.keep_from = 0;
  BlockInstance* instances = TableRows<BlockInstance>(vmdb, kTableBlockInstances);
  const BlockClass* classes = TableRows<BlockClass>(vmdb, kTableBlockClasses);
  const uint32_t class_count = classes != nullptr ? UsedRows(vmdb, kTableBlockClasses, 0) : 0;
  const uint32_t rows = instances != nullptr ? Rows(vmdb, kTableBlockInstances) : 0;
  const FunctionIndex missing = RegisterFunction(&MissingBlockHandler);

  const uint64_t area_end =
      uint64_t{vmdb->tables[kTableInstanceData].address} + VmdbTableBytes(vmdb, kTableInstanceData);
  uint64_t next = vmdb->tables[kTableInstanceData].address;
  // The texts follow one another, one per instance; the empty text ends them
  // and is never passed, so every later instance sees it.
  const char* text = CodeInitParameters(image);

  FbInstanceWalker walker(image);
  FbInstanceEntry code_instance;
  // Row 0 stays unused because instances are numbered from 1: a table of 21 rows takes 20
  // instances.
  while (walker.Next(&code_instance) && t.used + 1u < rows) {
    BlockInstance& entry = instances[t.used + 1];
    // Saved before the row is cleared: the old handler and class position decide below whether the
    // hook flag survives.
    const BlockInstance before = entry;
    std::memset(&entry, 0, sizeof entry);

    const BlockClass* bound = nullptr;
    uint32_t position = 0;
    for (; position < class_count; ++position) {
      if (classes[position].code_class_index == code_instance.class_code) {
        bound = &classes[position];
        break;
      }
    }
    // Instance data that would leave table 15 cannot be given: unresolved.
    if (bound != nullptr && next + bound->instance_data_size > area_end) bound = nullptr;

    // An unresolved instance gets the next free address too, but does not advance it, so it takes
    // no space.
    entry.instance_data = static_cast<EngineAddr>(next);
    if (bound != nullptr) {
      entry.class_position = static_cast<uint16_t>(position);
      entry.handler = bound->handler;
      entry.class_data = bound->class_data;
      entry.flags = bound->flags;
      entry.code_word = code_instance.code_word;
      next += bound->instance_data_size;
      if (init) {
        // The order matters: the instance is initialised first, then given its text, and only then
        // asked whether it wants the end-of-cycle call, so the answer can depend on both.
        CallBlock(vmdb, entry.handler, kBlockInstanceInit, entry.class_data, entry.instance_data, nullptr);
        if (*text != '\0') {
          // The params argument carries the address of this local pointer, which is gone after the
          // call; a handler has to read it right away.
          const char* text_address = text;
          CallBlock(vmdb, entry.handler, kBlockInitialText, entry.class_data, entry.instance_data,
                    reinterpret_cast<const uint16_t*>(&text_address));
        }
        if (CallBlock(vmdb, entry.handler, kBlockWantsEndOfCycle, entry.class_data, entry.instance_data,
                      nullptr) != 0) {
          entry.flags |= kBlockInstanceCycleHook;
        }
      } else if (before.handler == entry.handler && before.class_position == entry.class_position) {
        // An online change asks no instance again: one that kept its class
        // keeps its end-of-cycle hook.
        entry.flags |= before.flags & kBlockInstanceCycleHook;
      }
    } else {
      // A callable handler takes the place of the missing one, so calls to this instance still
      // reach a function, and the status flag reports the gap.
      entry.handler = missing;
      SetUnresolved(vmdb);
    }
    ++t.used;
    ++t.keep_from;
    // Skips the text and its zero byte, so T1 is passed by 3 characters. Unresolved instances move
    // on too, which keeps texts and instances in step.
    if (*text != '\0') text += std::strlen(text) + 1;
  }
  // The threaded form's block calls follow the instances they call.
  ResolveThreadedBlockCalls(vmdb);
  return 0;
}

uint16_t BindCustomFunctions(const CodeImage& image, Vmdb* vmdb) {
  VmdbTable& t = vmdb->tables[kTableCustomFunctions];
  t.used = 0;
  t.keep_from = 0;
  CustomFunctionRecord* records = TableRows<CustomFunctionRecord>(vmdb, kTableCustomFunctions);
  if (records == nullptr) return 0;
  const uint32_t rows = Rows(vmdb, kTableCustomFunctions);
  uint32_t count = 0;
  const uint8_t* list = CodeCustomFunctionList(image, &count);
  for (uint32_t k = 0; k < count && t.used + 1u < rows; ++k) {
    const CustomFunctionEntry function = CustomFunctionAt(list, k);
    RegistryRecord record;
    record.name = function.name;
    // The built-in blocks are not searched, so a custom function name is not matched against them.
    WalkBlockRegistry(kRegistryHandlerByName, &record, false);
    ++t.used;
    ++t.keep_from;
    CustomFunctionRecord& entry = records[t.used];
    std::memset(&entry, 0, sizeof entry);
    CopyBlockName(entry.name, function.name);
    if (record.handler != nullptr) {
      entry.handler = RegisterFunction(record.handler);
      entry.resolved = 1;
    } else {
      // The record stays callable: this handler clears the result variable on execute, and
      // resolved tells the two cases apart.
      entry.handler = RegisterFunction(&MissingFunctionHandler);
      entry.resolved = 0;
      ListUnresolved(vmdb, function.name);
    }
  }
  return 0;
}

// With kept 5 and 8 instances, 1 to 5 get the hot restart command and 6 to 8 are initialised as
// new ones. Class handlers are not called.
void HotRestartBlockInstances(Vmdb* vmdb, uint16_t kept) {
  BlockInstance* instances = TableRows<BlockInstance>(vmdb, kTableBlockInstances);
  if (instances == nullptr) return;
  const uint32_t used = UsedRows(vmdb, kTableBlockInstances, 1);
  for (uint32_t i = 1; i <= used; ++i) {
    const BlockInstance& b = instances[i];
    CallBlock(vmdb, b.handler, i <= kept ? kBlockHotRestart : kBlockInstanceInit, b.class_data, b.instance_data,
              nullptr);
  }
}

// Instances leave before classes, because an instance handler still receives the class data. A
// table whose rows cannot be read as the expected struct is skipped.
void ExitBlocks(Vmdb* vmdb) {
  if (BlockInstance* instances = TableRows<BlockInstance>(vmdb, kTableBlockInstances)) {
    const uint32_t used = UsedRows(vmdb, kTableBlockInstances, 1);
    for (uint32_t i = 1; i <= used; ++i) {
      CallBlock(vmdb, instances[i].handler, kBlockInstanceExit, instances[i].class_data,
                instances[i].instance_data, nullptr);
    }
  }
  if (BlockClass* classes = TableRows<BlockClass>(vmdb, kTableBlockClasses)) {
    const uint32_t used = UsedRows(vmdb, kTableBlockClasses, 0);
    for (uint32_t i = 0; i < used; ++i) {
      CallBlock(vmdb, classes[i].handler, kBlockClassExit, classes[i].class_data, 0, nullptr);
    }
  }
}

// Calls just the instances that carry the hook flag from binding, which spares the others a call
// in every cycle.
void RunBlockCycleHooks(Vmdb* vmdb) {
  BlockInstance* instances = TableRows<BlockInstance>(vmdb, kTableBlockInstances);
  if (instances == nullptr) return;
  const uint32_t used = UsedRows(vmdb, kTableBlockInstances, 1);
  for (uint32_t i = 1; i <= used; ++i) {
    const BlockInstance& b = instances[i];
    if ((b.flags & kBlockInstanceCycleHook) == 0) continue;
    CallBlock(vmdb, b.handler, kBlockEndOfCycle, b.class_data, b.instance_data, nullptr);
  }
}

uint16_t CountClassInstances(Vmdb* vmdb, const char* class_name) {
  const BlockClass* classes = TableRows<BlockClass>(vmdb, kTableBlockClasses);
  const BlockInstance* instances = TableRows<BlockInstance>(vmdb, kTableBlockInstances);
  if (classes == nullptr || instances == nullptr || class_name == nullptr) return 0;
  const uint32_t class_count = UsedRows(vmdb, kTableBlockClasses, 0);
  uint32_t position = 0;
  while (position < class_count && std::strncmp(classes[position].name, class_name, kBlockNameSize) != 0) {
    ++position;
  }
  if (position == class_count) return 0;
  uint16_t count = 0;
  const uint32_t used = UsedRows(vmdb, kTableBlockInstances, 1);
  for (uint32_t i = 1; i <= used; ++i) {
    if (instances[i].class_position == position) ++count;
  }
  return count;
}

// Claims to be supported and answers 0 to the rest, so an unresolved instance does nothing when it
// is called.
int MissingBlockHandler(uint16_t command, Vmdb*, void*, void*, const uint16_t*) {
  return command == kBlockSupported ? 1 : 0;
}

// On execute the result is the last of the n parameter indexes and its type
// code the word after them.
int MissingFunctionHandler(uint16_t command, Vmdb* vmdb, void*, void*, const uint16_t* params) {
  if (command == kBlockSupported) return 1;
  if (command != kBlockExecute || params == nullptr) return 0;
  // params points just behind the count word. With n = 3 the indexes are params[0] to params[2],
  // the result is params[2] and its type code params[3]. Zero is refused because params[-1] would
  // then be read as an index.
  const uint16_t n = params[-1];
  if (n == 0) return 0;
  const uint16_t index = params[n - 1];
  const uint16_t type_code = params[n];
  switch (type_code) {
    case kTypeBool:
    case kTypeDint:
    case kTypeReal:
    case kTypeTime:
    case kTypeInt:
    case kTypeLint:
    case kTypeLreal: {
      uint16_t size = 0;
      // Zero bytes are the value 0 or FALSE in each of these types, and size comes from the
      // variable's own table.
      if (void* address = VarAddress(vmdb, type_code, index, nullptr, &size)) std::memset(address, 0, size);
      break;
    }
    case kTypeString:
      StringClearVar(vmdb, index);
      break;
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Extension points

uint32_t LibraryHook(uint16_t, const CodeImage*, Vmdb*, EngineAddr) { return 0; }
// LibraryHook ignores its arguments and returns 0, so the size is 0 and the wrappers below report
// 0 as well. They pass the engine address of the library area, not a pointer.
uint32_t LibraryHookSize() { return LibraryHook(kLibraryHookSize, nullptr, nullptr, 0); }

uint16_t LibraryHookOpen(const CodeImage& image, Vmdb* vmdb) {
  return static_cast<uint16_t>(
      LibraryHook(kLibraryHookOpen, &image, vmdb, vmdb->tables[kTableLibraryArea].address));
}

uint16_t LibraryHookCheckChange(const CodeImage& image, Vmdb* vmdb) {
  return static_cast<uint16_t>(
      LibraryHook(kLibraryHookCheckChange, &image, vmdb, vmdb->tables[kTableLibraryArea].address));
}

uint16_t LibraryHookApplyChange(const CodeImage& image, Vmdb* vmdb) {
  return static_cast<uint16_t>(
      LibraryHook(kLibraryHookApplyChange, &image, vmdb, vmdb->tables[kTableLibraryArea].address));
}

void LibraryHookClose(Vmdb* vmdb) {
  LibraryHook(kLibraryHookClose, nullptr, vmdb, vmdb->tables[kTableLibraryArea].address);
}

uint16_t LibraryHookCycle(Vmdb* vmdb) {
  return static_cast<uint16_t>(
      LibraryHook(kLibraryHookCycle, nullptr, vmdb, vmdb->tables[kTableLibraryArea].address));
}

uint16_t AfterBuildHook(const CodeImage&, Vmdb*) { return 0; }
void BeforeReleaseHook(Vmdb*) {}

}  // namespace velmora
