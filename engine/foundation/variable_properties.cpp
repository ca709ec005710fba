/*
 * Reads and writes the status bits and stamps of a variable's PropertyRecord. Operations by type
 * code and index go through PropertiesOf, which finds the symbol and hands it to SymbolProperties,
 * the one place that decides whether a record exists. The pointer it returns leads into the symbol
 * table itself, so a write changes the block directly. Setters return 1 once written; a getter's 0
 * can mean a stored 0 or no record.
 */
#include "foundation/variable_properties.h"

#include "foundation/date_time.h"

namespace velmora {
namespace {

PropertyRecord* PropertiesOf(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  return SymbolProperties(vmdb, FindSymbolByIndex(vmdb, type_code, index));
}

// The status word that holds bit n (below 64) and the bit's mask in it.
uint32_t& StatusWord(PropertyRecord* record, uint32_t bit) {
  return bit < 32 ? record->status_low : record->status_high;
}
// The remainder keeps the shift below 32: bit 40 is mask 0x100 in status_high.
uint32_t StatusMask(uint32_t bit) { return uint32_t{1} << (bit % 32); }

}  // namespace

PropertyRecord* SymbolProperties(Vmdb* vmdb, const SymbolEntry* entry) {
  // Filled by SymbolRecordOf inside the condition below, so the flags test has to stay last in
  // that chain, just as the null test has to stay first.
  SymbolRecord record;
  // The record sits in the entry's own 40 bytes only: never trust a flag to
  // reach past a 24-byte entry or past the table.
  if (vmdb == nullptr || vmdb->tables[kTableSymbols].element_size != kSymbolEntrySizeWithProperties ||
      SymbolHandle(vmdb, entry) == 0 || !SymbolRecordOf(vmdb, entry, &record) ||
      (record.flags & kSymbolHasProperties) == 0) {
    return nullptr;
  }
  // One entry further is the first byte behind the 24-byte SymbolEntry; the 16-byte record fills
  // the rest of the 40.
  return reinterpret_cast<PropertyRecord*>(const_cast<SymbolEntry*>(entry) + 1);
}

uint16_t TestVariableBit(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t bit) {
  // The bit number is checked before the lookup, so StatusWord is reached only with a bit below
  // 64.
  PropertyRecord* record = bit < kPropertyStatusBits ? PropertiesOf(vmdb, type_code, index) : nullptr;
  return record != nullptr && (StatusWord(record, bit) & StatusMask(bit)) != 0 ? 1 : 0;
}

uint16_t SetVariableBit(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t bit, uint8_t value) {
  PropertyRecord* record = bit < kPropertyStatusBits ? PropertiesOf(vmdb, type_code, index) : nullptr;
  if (record == nullptr) return 0;
  uint32_t& word = StatusWord(record, bit);
  // Only the addressed bit changes; the other 31 of the word are written back as read.
  word = value != 0 ? word | StatusMask(bit) : word & ~StatusMask(bit);
  return 1;
}

uint16_t ClearVariableBits(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  PropertyRecord* record = PropertiesOf(vmdb, type_code, index);
  if (record == nullptr) return 0;
  record->status_high = 0;
  record->status_low = 0;
  return 1;
}

uint32_t GetVariableDate(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  const PropertyRecord* record = PropertiesOf(vmdb, type_code, index);
  return record != nullptr ? record->date : 0;
}

uint16_t SetVariableDate(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t date) {
  PropertyRecord* record = PropertiesOf(vmdb, type_code, index);
  if (record == nullptr) return 0;
  record->date = date;
  return 1;
}

uint32_t GetVariableTime(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  const PropertyRecord* record = PropertiesOf(vmdb, type_code, index);
  return record != nullptr ? record->time_of_day : 0;
}

uint16_t SetVariableTime(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t time_of_day) {
  PropertyRecord* record = PropertiesOf(vmdb, type_code, index);
  if (record == nullptr) return 0;
  record->time_of_day = time_of_day;
  return 1;
}

uint16_t StampVariableNow(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  PropertyRecord* record = PropertiesOf(vmdb, type_code, index);
  if (record == nullptr) return 0;
  record->date = CurrentDate();
  record->time_of_day = CurrentTimeOfDay();
  return 1;
}

uint16_t StampVariableNowUtc(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  PropertyRecord* record = PropertiesOf(vmdb, type_code, index);
  if (record == nullptr) return 0;
  uint32_t date = 0;
  uint32_t time_of_day = 0;
  // One call fills both values, so date and time belong to the same instant even around midnight.
  CurrentDateTime(0, &date, &time_of_day, nullptr);
  record->date = date;
  record->time_of_day = time_of_day;
  return 1;
}

uint16_t CopyVariableProperties(Vmdb* vmdb, uint16_t type_code, uint16_t target, uint16_t source,
                                uint8_t copy_bits, uint8_t copy_stamps) {
  PropertyRecord* to = PropertiesOf(vmdb, type_code, target);
  const PropertyRecord* from = PropertiesOf(vmdb, type_code, source);
  // Both records must be found before the first write, so a missing source leaves the target
  // untouched.
  if (to == nullptr || from == nullptr) return 0;
  if (copy_bits != 0) {
    to->status_high = from->status_high;
    to->status_low = from->status_low;
  }
  if (copy_stamps != 0) {
    to->date = from->date;
    to->time_of_day = from->time_of_day;
  }
  return 1;
}

PropertyRecord* VariablePropertiesByAddress(Vmdb* vmdb, const void* variable) {
  return SymbolProperties(vmdb, FindSymbolByAddress(vmdb, variable));
}

}  // namespace velmora
