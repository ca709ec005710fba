/*
 * Looks up a log group in the code image and then the storage behind each of its items.
 * FindLogGroup checks each range before reading from it and fills the group only on success, so
 * LogGroup::Item can read without checks. LogItemValue then resolves one item to a typed variable
 * or to raw bytes.
 */
#include "blocks/log_tables.h"

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "vm/value_bytes.h"

namespace velmora {
namespace {

constexpr uint32_t kItemBytes = 8;
constexpr uint32_t kGroupHeaderBytes = 8;

}  // namespace

LogItem LogGroup::Item(uint32_t k) const {
  const uint8_t* at = items + kItemBytes * k;
  return LogItem{LoadU16(at), LoadU16(at + 2), LoadU32(at + 4)};
}

LogGroupStatus FindLogGroup(Vmdb* vmdb, int32_t number, LogGroup* group) {
  *group = LogGroup{};
  const CodeImage image{VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)};
  const uint8_t* tables = CodeLogTables(image);
  const uint8_t* head = tables != nullptr ? CodeRange(image, tables - image.data, 4) : nullptr;
  if (head == nullptr) return kNoLogTables;
  // A negative number becomes a huge unsigned one, so the single comparison with the group count
  // refuses it as well.
  const auto n = static_cast<uint32_t>(number);
  if (n >= LoadU16(head + 2)) return kNoLogGroup;
  const uint8_t* slot = CodeRange(image, uint64_t(head - image.data) + 4 + 4ull * n, 4);
  const uint64_t at = slot != nullptr ? LoadU32(slot) : 0;
  const uint8_t* header = slot != nullptr ? CodeRange(image, at, kGroupHeaderBytes) : nullptr;
  if (header == nullptr) return kNoLogTables;
  const uint32_t count = LoadU16(header);
  // The full extent depends on the count just read: 3 items need 8 + 24 = 32 bytes.
  if (CodeRange(image, at, kGroupHeaderBytes + uint64_t{kItemBytes} * count) == nullptr) return kNoLogTables;
  *group = LogGroup{header + kGroupHeaderBytes, count};
  return kLogGroupFound;
}

const uint8_t* LogItemValue(Vmdb* vmdb, const LogItem& item) {
  if (item.raw_offset == 0) return static_cast<const uint8_t*>(VarAddress(vmdb, item.type_code, item.index));
  uint8_t* raw = VmdbHasRawArea(vmdb) ? VmdbTableData(vmdb, kTableRawArea) : nullptr;
  if (raw == nullptr || item.raw_offset >= VmdbTableBytes(vmdb, kTableRawArea)) return nullptr;
  const uint8_t* value = raw + item.raw_offset;
  // A string's size comes from its own first byte, 80 there giving 83 bytes; that byte was shown
  // to lie inside the area above.
  const uint32_t bytes = item.type_code == kTypeString ? value[0] + 3u : ValueWidth(item.type_code);
  return bytes != 0 && ArrayInTable(vmdb, raw + item.raw_offset, 1, bytes) != nullptr ? value : nullptr;
}

}  // namespace velmora
