#pragma once
// Variable properties: 64 status bits, a date stamp and a time stamp kept in
// the 16 bytes behind a variable's SymbolEntry when its symbol record asks for
// them. The engine only stores them; the application and the services give the
// bits their meaning.
//
// A variable is named by (type code, index) and found through its symbol, so
// the signed and unsigned twins of one index share one record. Every operation
// on a variable without a symbol or without a record gives 0 and writes nothing.
#include <cstddef>
#include <cstdint>

#include "foundation/symbol_table.h"
#include "foundation/vmdb.h"

namespace velmora {

struct PropertyRecord {
  uint32_t status_high;  // status bits 32-63: bit n is bit n - 32 of this word
  uint32_t status_low;   // status bits 0-31
  uint32_t date;         // EncodedDate
  uint32_t time_of_day;  // TimeOfDayMs
};
static_assert(sizeof(PropertyRecord) == 16);
static_assert(offsetof(PropertyRecord, status_low) == 4);
static_assert(offsetof(PropertyRecord, date) == 8);
static_assert(offsetof(PropertyRecord, time_of_day) == 12);

inline constexpr uint32_t kPropertyStatusBits = 64;

// The entry's record, or null when its symbol record has no PropertyRecord.
PropertyRecord* SymbolProperties(Vmdb* vmdb, const SymbolEntry* entry);

// 1 when status bit `bit` is set; 0 for a bit number of 64 or more.
uint16_t TestVariableBit(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t bit);
// Sets (value non-zero) or clears the bit; 0, writing nothing, for a bit of 64 or more.
uint16_t SetVariableBit(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t bit, uint8_t value);
uint16_t ClearVariableBits(Vmdb* vmdb, uint16_t type_code, uint16_t index);

uint32_t GetVariableDate(Vmdb* vmdb, uint16_t type_code, uint16_t index);
uint16_t SetVariableDate(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t date);
uint32_t GetVariableTime(Vmdb* vmdb, uint16_t type_code, uint16_t index);
uint16_t SetVariableTime(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t time_of_day);

// Stamps with the current local date and time of day (two readings of the clock).
uint16_t StampVariableNow(Vmdb* vmdb, uint16_t type_code, uint16_t index);
// Stamps with the UTC date and time of day of one clock reading.
uint16_t StampVariableNowUtc(Vmdb* vmdb, uint16_t type_code, uint16_t index);

// Copies the status words (copy_bits non-zero) and the stamps (copy_stamps
// non-zero) from source to target, both of the one type code; 0 and nothing
// copied when either has no record.
uint16_t CopyVariableProperties(Vmdb* vmdb, uint16_t type_code, uint16_t target, uint16_t source,
                                uint8_t copy_bits, uint8_t copy_stamps);

// The record of the variable stored at that address (the first symbol whose
// variable it is), or null.
PropertyRecord* VariablePropertiesByAddress(Vmdb* vmdb, const void* variable);

}  // namespace velmora
