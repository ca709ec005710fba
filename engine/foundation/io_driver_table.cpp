/*
 * Builds and drives the I/O drivers in VMDB table 39. Sizing walks the declared trees and adds up
 * what the drivers ask for; opening then zeroes the table, registers every driver's entry, lays
 * out the trees one behind the other and finally opens the roots. Close, exchange and the search
 * by name work from the stored entries alone, without the declarations. Sizing and building must
 * step over records by the same rules, which is why both use one tree walker, and a table has to
 * be sized for the image before it is opened.
 */
#include "foundation/io_driver_table.h"

#include <algorithm>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/error_queue.h"
#include "foundation/function_table.h"
#include "foundation/io_driver_loader.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr uint32_t kTableHeaderSize = sizeof(IoDriverTableHeader);
constexpr uint32_t kEntrySize = sizeof(IoDriverTableEntry);
constexpr uint32_t kNodeHeaderSize = sizeof(DriverNodeHeader);

// For example 0 stays 0, 1 becomes 8 and 13 becomes 16. The 64-bit type keeps an answer near
// 0xFFFFFFFF from wrapping to a small number.
uint64_t PadTo8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The declarations of the I/O configuration section, up to the terminating
// one or the end of the image.
struct Declarations {
  // Points into the code image, possibly unaligned, and stays null when the count is 0;
  // DeclarationAt copies a declaration out instead of reading through it.
  const IoDriverDecl* first = nullptr;
  uint32_t count = 0;
};

Declarations ReadDeclarations(const CodeImage& image) {
  Declarations decls;
  const uint8_t* section = CodeIoConfig(image);
  if (section == nullptr) return decls;
  const uint64_t start = static_cast<uint64_t>(section - image.data);
  // The limit matches the 16-bit count in the table header. A declaration that would run past the
  // image ends the list just as a zero tree offset does.
  for (uint32_t k = 0; k < 0xFFFF; ++k) {
    const uint8_t* decl = CodeRange(image, start + uint64_t{k} * sizeof(IoDriverDecl), sizeof(IoDriverDecl));
    if (decl == nullptr || LoadU32(decl) == 0) break;
    decls.count = k + 1;
  }
  if (decls.count != 0) decls.first = reinterpret_cast<const IoDriverDecl*>(section);
  return decls;
}

// Does not check k, which must be below the count. The copied name need not end in a NUL.
IoDriverDecl DeclarationAt(const Declarations& decls, uint32_t k) {
  IoDriverDecl decl;
  std::memcpy(&decl, reinterpret_cast<const uint8_t*>(decls.first) + k * sizeof(IoDriverDecl), sizeof decl);
  return decl;
}

// Copies 15 characters and sets the terminator itself, since the declared name may fill its whole
// field.
void NameFirstFailure(const IoDriverDecl& decl, int answer, IoOpenFailure* failure) {
  std::memcpy(failure->name, decl.name, sizeof failure->name - 1);
  failure->name[sizeof failure->name - 1] = '\0';
  failure->answer = answer;
}

// One record of a tree; `node` only for levels 1 to 4 whose fixed fields fit
// in the record, so that a payload never lies behind the record.
struct TreeRecord {
  // Both pointers lead into the code image and are valid only as long as it is; the payload is
  // null when the record is not a node.
  const uint8_t* bytes;
  uint16_t level;
  bool node;
  const uint8_t* payload;
};

// Walks a tree's records until the size-0 record. A record smaller than its
// own size and level, or one that runs past the image, ends the walk.
class TreeWalker {
 public:
  // The walker keeps a reference to the image, which must outlive it.
  TreeWalker(const CodeImage& image, uint32_t tree) : image_(image), pos_(tree) {}
  bool Next(TreeRecord* out) {
    const uint8_t* head = CodeRange(image_, pos_, kIoRecordHeaderSize);
    if (head == nullptr) return false;
    const uint16_t size = LoadU16(head);
    // A size of 0 is caught here too, being below 4. Since an accepted record advances the
    // position by at least 4, the walk cannot stand still.
    if (size < kIoRecordHeaderSize || CodeRange(image_, pos_, size) == nullptr) return false;
    out->bytes = head;
    out->level = LoadU16(head + 2);
    uint32_t fixed = 0;
    if (out->level == kIoLevelRoot || out->level == kIoLevelChannel) fixed = kIoPayloadRootChannel;
    if (out->level == kIoLevelGroup || out->level == kIoLevelSubGroup) fixed = kIoPayloadGroup;
    // A channel of 12 bytes is shorter than its fixed 16, so it is reported as no node and stepped
    // over; a group of 12 bytes is a node with 4 bytes of payload.
    out->node = fixed != 0 && size >= fixed;
    out->payload = out->node ? head + fixed : nullptr;
    // The position is 64 bits wide, so adding a size cannot wrap it back into the image.
    pos_ += size;
    return true;
  }

 private:
  const CodeImage& image_;
  uint64_t pos_;
};

uint16_t RootId(const TreeRecord& record) { return LoadU16(record.bytes + 4); }

// Table 39 as the entries need it, or null when it cannot hold them.
uint8_t* DriverTable(Vmdb* vmdb, uint32_t* count, uint64_t* bytes) {
  uint8_t* table = VmdbTableData(vmdb, kTableIoDrivers);
  *bytes = VmdbTableBytes(vmdb, kTableIoDrivers);
  // On null the count is left unset, so callers must test the result before using it.
  if (table == nullptr || *bytes < kTableHeaderSize) return nullptr;
  // Bounds the stored count by the room there is: a table of 40 bytes holds (40 - 8) / 16 = 2
  // entries, even if its header says 5.
  const uint64_t fitting = (*bytes - kTableHeaderSize) / kEntrySize;
  *count = static_cast<uint32_t>(std::min<uint64_t>(LoadU16(table), fitting));
  return table;
}

IoDriverTableEntry* EntryAt(uint8_t* table, uint32_t k) {
  return reinterpret_cast<IoDriverTableEntry*>(table + kTableHeaderSize + k * kEntrySize);
}

// Sends a root operation to every driver with an entry and a root.
void SendToRoots(Vmdb* vmdb, uint16_t operation, uint32_t argument) {
  uint32_t count = 0;
  uint64_t bytes = 0;
  uint8_t* table = DriverTable(vmdb, &count, &bytes);
  if (table == nullptr) return;
  for (uint32_t k = 0; k < count; ++k) {
    const IoDriverTableEntry entry = *EntryAt(table, k);
    const auto driver = FunctionAs<DriverEntry>(vmdb, entry.entry);
    auto* root = static_cast<uint8_t*>(FromEngine(vmdb, entry.root, kNodeHeaderSize));
    // An entry without a usable function or root is passed over, so a table that was only partly
    // filled can still be walked.
    if (driver == nullptr || root == nullptr) continue;
    driver(operation, entry.driver_id, vmdb, kIoLevelRoot, root + kNodeHeaderSize, argument, nullptr);
  }
}

}  // namespace

void IoDriversInit() { ClearDriverTable(); }
void IoDriversUnload() { UnloadDriverDlls(); }

uint32_t IoTreeSize(const CodeImage& image, uint32_t tree, DriverEntry entry) {
  if (entry == nullptr) return 0;
  uint64_t total = 0;
  // Driver id passed for nodes that come before the first root record.
  uint16_t id = 1;
  TreeWalker walker(image, tree);
  TreeRecord record;
  // Once the total passes 32 bits the result is settled, and the walk stops. An answer of -1
  // counts as 0xFFFFFFFF, is padded to 0x100000000 and so ends in the saturated result.
  while (walker.Next(&record) && total <= UINT32_MAX) {
    if (!record.node) continue;
    if (record.level == kIoLevelRoot) id = RootId(record);
    // Sizing passes neither VMDB nor area, so a driver has to answer from the id, the level and
    // the payload alone.
    const auto answer = static_cast<uint32_t>(
        entry(kIoOpSize, id, nullptr, record.level, nullptr, 0, const_cast<uint8_t*>(record.payload)));
    total += kNodeHeaderSize + PadTo8(answer);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

uint32_t IoDriversSize(const CodeImage& image) {
  const Declarations decls = ReadDeclarations(image);
  if (decls.count == 0) return 0;
  // Two declarations take 8 + 2 * 16 = 40 bytes. If one driver loads and its only node answers 20,
  // that adds 16 + 24, giving 80; a driver that does not load adds nothing beyond its entry.
  uint64_t total = kTableHeaderSize + uint64_t{decls.count} * kEntrySize;
  for (uint32_t k = 0; k < decls.count; ++k) {
    const IoDriverDecl decl = DeclarationAt(decls, k);
    if (const DriverEntry entry = FindDriverEntry(decl.name)) total += IoTreeSize(image, decl.tree, entry);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// Needs the driver's function index and the table count stored beforehand. The four node pointers
// remember the latest node of each level, which is enough to link the records in one pass. On
// failure *used stays 0.
uint16_t IoTreeBuild(Vmdb* vmdb, const CodeImage& image, uint16_t driver, uint32_t position, uint32_t tree,
                     uint32_t* used) {
  *used = 0;
  uint32_t count = 0;
  uint64_t bytes = 0;
  uint8_t* table = DriverTable(vmdb, &count, &bytes);
  if (table == nullptr || driver >= count) return 1;
  IoDriverTableEntry* entry = EntryAt(table, driver);
  const auto send = FunctionAs<DriverEntry>(vmdb, entry->entry);
  if (send == nullptr) return 1;

  const char* name = reinterpret_cast<const char*>(CodeAt(vmdb, entry->name, kIoDriverNameSize));
  DriverNodeHeader* root = nullptr;
  DriverNodeHeader* group = nullptr;
  DriverNodeHeader* sub_group = nullptr;
  DriverNodeHeader* channel = nullptr;
  uint64_t pos = position;
  TreeWalker walker(image, tree);
  TreeRecord record;
  while (walker.Next(&record)) {
    if (!record.node) continue;
    DriverNodeHeader* parent = nullptr;
    DriverNodeHeader** last = nullptr;  // the previous node of this level under the same parent
    switch (record.level) {
      case kIoLevelRoot:
        break;
      case kIoLevelGroup:
        parent = root;
        last = &group;
        break;
      case kIoLevelSubGroup:
        parent = group;
        last = &sub_group;
        break;
      default:
        parent = sub_group;
        last = &channel;
        break;
    }
    // A node whose parent level has not appeared is left out, and the driver is not called for it.
    // IoTreeSize still counts it, so the tree may take less than was sized.
    if (record.level != kIoLevelRoot && parent == nullptr) continue;
    if (pos + kNodeHeaderSize > bytes) {
      TracePrint("I/O driver %.15s: configuration does not fit its table\n", name ? name : "?");
      return 1;
    }
    auto* node = reinterpret_cast<DriverNodeHeader*>(table + pos);
    *node = DriverNodeHeader{};
    node->record = static_cast<CodeAddr>(record.bytes - image.data);
    if (record.level == kIoLevelRoot) {
      root = node;
      // A new root starts afresh, so later groups cannot attach to the previous root's nodes. With
      // several roots in a tree, the entry refers to the last one.
      group = sub_group = channel = nullptr;
      entry->root = ToEngine(vmdb, node);
      entry->driver_id = RootId(record);
    } else {
      node->parent = ToEngine(vmdb, parent);
      // The first node under a parent becomes its first child; later ones hang on the previous
      // sibling. Groups A and B give root to A to B.
      if (*last != nullptr) {
        (*last)->next_sibling = ToEngine(vmdb, node);
      } else {
        parent->first_child = ToEngine(vmdb, node);
      }
      *last = node;
      // Forgetting the deeper levels makes the next sub-group or channel a first child of its new
      // parent; otherwise it would be chained to a sibling under the old one.
      if (record.level == kIoLevelGroup) sub_group = channel = nullptr;
      if (record.level == kIoLevelSubGroup) channel = nullptr;
    }
    // The driver writes its area during initialise: the room it declares
    // must be there before, not found missing after.
    const auto declared = static_cast<uint32_t>(
        send(kIoOpSize, entry->driver_id, nullptr, record.level, nullptr, 0, const_cast<uint8_t*>(record.payload)));
    if (pos + kNodeHeaderSize + PadTo8(declared) > bytes) {
      TracePrint("I/O driver %.15s: configuration does not fit its table\n", name ? name : "?");
      return 1;
    }
    // The header is complete by now except for links to later nodes. No payload is passed; the
    // record's address stands in the header just in front of the area.
    const auto answer = static_cast<uint32_t>(
        send(kIoOpInitialise, entry->driver_id, vmdb, record.level, node + 1, 0, nullptr));
    // The initialise answer, not the declared size, decides where the next node starts: declared
    // 32 but answered 8 advances by 16 + 8 = 24. Padding keeps every node at a multiple of 8 from
    // the table's start.
    const uint64_t next = pos + kNodeHeaderSize + PadTo8(answer);
    if (next > bytes) {
      TracePrint("I/O driver %.15s: a node needs more memory than its driver declared\n", name ? name : "?");
      return 1;
    }
    pos = next;
  }
  *used = static_cast<uint32_t>(pos - position);
  return root != nullptr ? 0 : 1;
}

uint16_t IoDriversOpen(Vmdb* vmdb, const CodeImage& image, IoOpenFailure* failure) {
  const Declarations decls = ReadDeclarations(image);
  if (decls.count == 0) return 0;
  uint8_t* table = VmdbTableData(vmdb, kTableIoDrivers);
  const uint64_t bytes = VmdbTableBytes(vmdb, kTableIoDrivers);
  const uint64_t node_area = kTableHeaderSize + uint64_t{decls.count} * kEntrySize;
  if (table == nullptr || node_area > bytes) {
    TracePrint("I/O driver table too small for %u drivers\n", decls.count);
    return 1;
  }
  // Every build lays the areas out zeroed: stale contents (native pointers of
  // another process, from "j8.hot") never reach a driver.
  std::memset(table, 0, bytes);
  // Must precede the trees: after the zeroing, IoTreeBuild would read a count of 0 and reject
  // every driver.
  StoreU16(table, static_cast<uint16_t>(decls.count));

  // All drivers are resolved before any tree is built, so one missing library means that no driver
  // is initialised or opened. The caller sees this through the unresolved flag, not through the
  // result.
  for (uint32_t k = 0; k < decls.count; ++k) {
    const IoDriverDecl decl = DeclarationAt(decls, k);
    const DriverEntry driver = FindDriverEntry(decl.name);
    const FunctionIndex index = driver != nullptr ? RegisterFunction(driver) : 0;
    if (index == 0) {
      char name[kIoDriverNameSize];
      std::memcpy(name, decl.name, sizeof name - 1);
      name[sizeof name - 1] = '\0';
      AddUnresolvedName(vmdb, name);
      if (VmdbStatus* status = GetVmdbStatus(vmdb)) status->flags |= kStatusUnresolved;
      return 0;
    }
    IoDriverTableEntry* entry = EntryAt(table, k);
    entry->entry = index;
    // Taken from the image itself and not from the local copy, because the entry keeps a code
    // address that must hold after this function returns.
    const auto* name_in_image = reinterpret_cast<const uint8_t*>(decls.first) + k * sizeof(IoDriverDecl) +
                                offsetof(IoDriverDecl, name);
    entry->name = static_cast<CodeAddr>(name_in_image - image.data);
  }

  uint64_t position = node_area;
  for (uint32_t k = 0; k < decls.count; ++k) {
    uint32_t used = 0;
    const uint16_t result =
        IoTreeBuild(vmdb, image, static_cast<uint16_t>(k), static_cast<uint32_t>(position),
                    DeclarationAt(decls, k).tree, &used);
    if (result != 0) return result;
    position += used;
  }

  uint16_t failures = 0;
  for (uint32_t k = 0; k < decls.count; ++k) {
    const IoDriverTableEntry entry = *EntryAt(table, k);
    const auto driver = FunctionAs<DriverEntry>(vmdb, entry.entry);
    auto* root = static_cast<uint8_t*>(FromEngine(vmdb, entry.root, kNodeHeaderSize));
    if (driver == nullptr || root == nullptr) continue;
    // Opening starts only when every tree is built, and goes on after a failure so that all
    // answers are gathered.
    const int answer = driver(kIoOpOpen, entry.driver_id, vmdb, kIoLevelRoot, root + kNodeHeaderSize, 0, nullptr);
    if (answer != 0 && failure != nullptr) {
      NameFirstFailure(DeclarationAt(decls, k), answer, failure);
      // Clearing the pointer keeps later failures from overwriting the first. Answers 2 and 4
      // return 6, while the report holds the driver that answered 2.
      failure = nullptr;
    }
    failures |= static_cast<uint16_t>(answer);
  }
  // The close goes to every driver with a root, including those whose open failed, so a driver
  // must accept a close without a successful open.
  if (failures != 0) IoDriversClose(vmdb);
  return failures;
}

void IoDriversClose(Vmdb* vmdb) { SendToRoots(vmdb, kIoOpClose, 0); }

void IoDriversExchange(Vmdb* vmdb, uint32_t cycle_stamp) { SendToRoots(vmdb, kIoOpExchange, cycle_stamp); }

// Sizing loads the image's drivers, so this check can occupy slots in the loader's table. A need
// exactly equal to the table's size fits.
uint16_t IoDriversFit(Vmdb* vmdb, const CodeImage& image) {
  return IoDriversSize(image) > VmdbTableBytes(vmdb, kTableIoDrivers) ? 1 : 0;
}

uint16_t IoDriversReopen(Vmdb* vmdb, const CodeImage& image) {
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  // The close has to come first: opening zeroes the table, and with it the roots and private areas
  // through which the old drivers are reached.
  if (status != nullptr && (status->options & kOptionOnlineChange) != 0) IoDriversClose(vmdb);
  return IoDriversOpen(vmdb, image);
}

// Compares case-sensitively, and the first match in table order wins. The area returned is zeroed
// and laid out anew by the next open, so the pointer should not be kept across one.
void* IoDriverFindByName(Vmdb* vmdb, const char* name) {
  uint32_t count = 0;
  uint64_t bytes = 0;
  uint8_t* table = DriverTable(vmdb, &count, &bytes);
  if (table == nullptr || name == nullptr) return nullptr;
  for (uint32_t k = 0; k < count; ++k) {
    const IoDriverTableEntry entry = *EntryAt(table, k);
    const auto* stored = reinterpret_cast<const char*>(CodeAt(vmdb, entry.name, kIoDriverNameSize));
    auto* root = static_cast<uint8_t*>(FromEngine(vmdb, entry.root, kNodeHeaderSize));
    if (stored != nullptr && root != nullptr && std::strncmp(stored, name, kIoDriverNameSize) == 0) {
      return root + kNodeHeaderSize;
    }
  }
  return nullptr;
}

}  // namespace velmora
