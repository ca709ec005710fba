/*
 * Applies recipe columns, selects and reads string tables, and evaluates signals for a running
 * VMDB. A recipe row passes through three steps: ReadRow decodes it into a RecipeRow, RowTarget
 * finds its destination in the VMDB, and WriteRecipeValue copies the value there. String tables
 * take two calls in order: SelectStringTable stores the table's number and image offset in the
 * application info, and LoadTableString resolves texts from that stored offset. Image offsets are
 * added up in 64 bits, so a huge one fails its range check instead of wrapping round to a small
 * one.
 */
#include "vm/code_resources.h"

#include <cstring>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "services/block_library.h"

namespace velmora {
namespace {

CodeImage RunningImage(const Vmdb* vmdb) { return {VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)}; }

// One decoded row. `value` points into the code image instead of holding a copy, so a row is
// usable only while that image stays in place; it is null for a type that is not elementary.
struct RecipeRow {
  uint16_t type_code;     // without the pointer bit
  bool by_pointer;
  uint16_t index;
  uint32_t raw_offset;
  const uint8_t* value;   // the column's value; for a STRING its counted text
  uint32_t width;         // 0 for a STRING
  bool elementary;
};

// Row `offset` of the image with its value for the column; false when any of
// it lies outside the image.
bool ReadRow(const CodeImage& image, uint32_t offset, uint32_t column, RecipeRow* row) {
  const uint8_t* head = CodeRange(image, offset, 8);
  if (head == nullptr) return false;
  const uint16_t code = LoadU16(head);
  row->type_code = code & static_cast<uint16_t>(~kTypeByPointer);
  row->by_pointer = (code & kTypeByPointer) != 0;
  row->index = LoadU16(head + 2);
  row->raw_offset = LoadU32(head + 4);
  row->width = ElementaryWidth(row->type_code);
  row->elementary = row->width != 0 || row->type_code == kTypeString;
  row->value = nullptr;
  // A type that is not elementary still counts as read: the row gets no value and WriteRecipeValue
  // skips it, so it does not fail the whole recipe.
  if (!row->elementary) return true;
  uint64_t at = uint64_t{offset} + 8;
  if (row->type_code == kTypeString) {
    // Counted texts vary in length, so column j is found by stepping over the j texts before it.
    // With texts of 3 and 5 bytes first, column 2 starts 8 + 4 + 6 = 18 bytes into the row. Each
    // step moves at least one byte, so a column that is not there ends the loop at the end of the
    // image.
    for (uint32_t j = 0;; ++j) {
      const uint8_t* counted = CodeRange(image, at, 1);
      if (counted == nullptr || CodeRange(image, at, 1ull + *counted) == nullptr) return false;
      if (j == column) break;
      at += 1ull + *counted;
    }
    row->value = CodeRange(image, at, 1);
    return true;
  }
  row->value = CodeRange(image, at + uint64_t{column} * row->width, row->width);
  return row->value != nullptr;
}

// A StringValue at an engine address whose whole storage lies inside [low, high).
StringValue* StringValueIn(Vmdb* vmdb, uint64_t address, uint64_t low, uint64_t high) {
  // The 3-byte head must be in range before its `max` can be read; only then is the full storage
  // known. A string with max 80 at address 100 needs 83 bytes, so `high` must be at least 183.
  if (address < low || address + 3 > high) return nullptr;
  auto* head = static_cast<StringValue*>(FromEngine(vmdb, static_cast<EngineAddr>(address), 3));
  if (head == nullptr || address + head->max + 3u > high) return nullptr;
  return head;
}

// Where a row writes; null leaves the row out.
void* RowTarget(Vmdb* vmdb, const RecipeRow& row) {
  const uint32_t length = row.type_code == kTypeString ? 3 : row.width;
  // The pointer bit is tested first, then the raw offset, and the typed variable is what remains.
  // Pointer slots are 4 bytes each, so index 5 needs a table of at least 24 bytes.
  if (row.by_pointer) {
    const uint8_t* slots = VmdbTableData(vmdb, kTablePointers);
    if (slots == nullptr || (uint64_t{row.index} + 1) * 4 > VmdbTableBytes(vmdb, kTablePointers)) return nullptr;
    const EngineAddr address = LoadU32(slots + 4u * row.index);
    // A pointer may lead anywhere in the VMDB, so the whole block is the bound here, while a
    // raw-area string must stay inside the raw area.
    if (row.type_code == kTypeString) return StringValueIn(vmdb, address, 0, VmdbSize(vmdb));
    return FromEngine(vmdb, address, length);
  }
  if (row.raw_offset != 0) {
    const VmdbTable& raw = vmdb->tables[kTableRawArea];
    const uint64_t low = raw.address;
    const uint64_t high = low + VmdbTableBytes(vmdb, kTableRawArea);
    const uint64_t address = low + row.raw_offset;
    if (high == low) return nullptr;
    if (row.type_code == kTypeString) return StringValueIn(vmdb, address, low, high);
    return address + length <= high ? FromEngine(vmdb, static_cast<EngineAddr>(address), length) : nullptr;
  }
  uint8_t locked = 0;
  void* target = VarAddress(vmdb, row.type_code, row.index, &locked);
  // A locked variable keeps its value: the null makes WriteRecipeValue pass over the row.
  return locked == 0 ? target : nullptr;
}

void WriteRecipeValue(Vmdb* vmdb, const RecipeRow& row) {
  if (!row.elementary) return;
  void* target = RowTarget(vmdb, row);
  if (target == nullptr) return;
  if (row.type_code == kTypeString) {
    StringAssignBytes(static_cast<StringValue*>(target), row.value + 1, row.value[0]);
  } else {
    // Copied bytewise, since a value in the image can start at any offset and need not be aligned
    // for its type.
    std::memcpy(target, row.value, row.width);
  }
}

}  // namespace

int ApplyRecipeColumn(Vmdb* vmdb, int32_t recipe, int32_t column) {
  if (recipe < 0 || column < 0) return 0;
  const CodeImage image = RunningImage(vmdb);
  if (image.data == nullptr) return 0;
  const uint8_t* section = CodeRecipeTables(image);
  if (section == nullptr) return 0;
  // The section pointer is turned back into an image offset so that each further read goes through
  // CodeRange. Recipe 2, for example, has its entry at the section's start + 4 + 4 x 2 = 12.
  const uint64_t at = static_cast<uint64_t>(section - image.data);
  const uint8_t* count = CodeRange(image, at, 4);
  if (count == nullptr || static_cast<uint32_t>(recipe) >= LoadU16(count + 2)) return 0;
  const uint8_t* entry = CodeRange(image, at + 4 + 4ull * static_cast<uint32_t>(recipe), 4);
  if (entry == nullptr) return 0;
  const uint32_t offset = LoadU32(entry);
  const uint8_t* head = CodeRange(image, offset, 4);
  if (head == nullptr || static_cast<uint32_t>(column) >= LoadU16(head + 2)) return 0;
  const uint16_t rows = LoadU16(head);
  const uint8_t* row_offsets = CodeRange(image, uint64_t{offset} + 4, 4ull * rows);
  if (row_offsets == nullptr) return 0;

  // All rows are read before any is written: a recipe that leaves the image
  // changes nothing.
  std::vector<RecipeRow> read(rows);
  for (uint16_t r = 0; r < rows; ++r) {
    if (!ReadRow(image, LoadU32(row_offsets + 4u * r), static_cast<uint32_t>(column), &read[r])) return 0;
  }
  // A row without a target is skipped and the result is still 1. Rows are written in image order,
  // so where two name the same variable the later one wins.
  for (const RecipeRow& row : read) WriteRecipeValue(vmdb, row);
  return 1;
}

int SelectStringTable(Vmdb* vmdb, uint32_t number) {
  VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  const CodeImage image = RunningImage(vmdb);
  const uint8_t* table = image.data != nullptr ? CodeStringTable(image, number) : nullptr;
  // Both lookups are checked before either field is written, so number and offset change together
  // or not at all.
  if (info == nullptr || table == nullptr) return 0;
  info->string_table_number = number;
  info->string_table = static_cast<CodeAddr>(table - image.data);
  return 1;
}

void LoadTableString(Vmdb* vmdb, uint16_t string_index, uint32_t id) {
  const VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  const CodeAddr table = info != nullptr ? info->string_table : 0;
  const uint8_t* head = table != 0 ? CodeAt(vmdb, table, 8) : nullptr;
  const uint8_t* counted = nullptr;
  // Both ends of the id range are included. In a table with first id 100, id 105 has its slot at
  // table + 8 + 4 x 5 = table + 28.
  if (head != nullptr && id >= LoadU32(head) && id <= LoadU32(head + 4)) {
    const uint64_t slot = uint64_t{table} + 8 + 4ull * (id - LoadU32(head));
    // CodeAt takes a 32-bit address, so a larger sum is refused before the cast could cut it down
    // to a wrong but valid place.
    const uint8_t* offset = slot <= UINT32_MAX ? CodeAt(vmdb, static_cast<CodeAddr>(slot), 4) : nullptr;
    const uint64_t text = offset != nullptr && LoadU32(offset) != 0 ? uint64_t{table} + LoadU32(offset) : 0;
    const uint8_t* length = text != 0 && text <= UINT32_MAX ? CodeAt(vmdb, static_cast<CodeAddr>(text), 1) : nullptr;
    // `counted` is set only when the length byte and all the bytes it announces lie in the image;
    // every earlier failure leaves it null and so ends in the empty text, never in the variable's
    // old one.
    if (length != nullptr && CodeAt(vmdb, static_cast<CodeAddr>(text), 1u + *length) != nullptr) counted = length;
  }
  if (counted != nullptr) {
    StringAssignCounted(vmdb, string_index, counted);
  } else {
    StringAssignText(vmdb, string_index, "");
  }
}

float ReadSignalValue(Vmdb* vmdb, int32_t signal, uint16_t time_index) {
  uint32_t time = 0;
  // The time stays 0 when the variable has no address, so the signal is then read at time 0.
  if (const void* variable = VarAddress(vmdb, kTypeTime, time_index)) std::memcpy(&time, variable, sizeof time);
  uint32_t last_time = 0;
  const uint8_t* found = Blocks().FindSignal(vmdb, signal, &last_time);
  return found != nullptr ? Blocks().SignalValueAt(found, time) : 0.0f;
}

}  // namespace velmora
