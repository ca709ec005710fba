#pragma once
// The CSV log tables that the workbench compiles into the code image
// (extension word 14): u16 not read, u16 number of groups G, then G u32
// group offsets counted from the image's start. A group: u16 number of items
// n, 6 bytes not read, then n items of a u16 type code, a u16 variable index
// and a u32 offset into the raw data area (0: the typed variable of the
// index).
//
// The image arrives from outside: a group is found only when all its items
// lie inside the image, and an item's value only when it lies inside its
// table or the raw data area.
#include <cstdint>

namespace velmora {

struct Vmdb;

struct LogItem {
  uint16_t type_code;
  uint16_t index;
  uint32_t raw_offset;
};

struct LogGroup {
  const uint8_t* items = nullptr;
  uint32_t count = 0;
  LogItem Item(uint32_t k) const;  // k below count
};

enum LogGroupStatus : int32_t {
  kLogGroupFound = 0,
  kNoLogTables = 3,  // no log tables, or a group that does not lie inside the image
  kNoLogGroup = 4,   // the number is not below G (compared unsigned)
};

LogGroupStatus FindLogGroup(Vmdb* vmdb, int32_t number, LogGroup* group);

// The storage of an item's value, all of it inside the VMDB; null when the
// item names no variable or its raw bytes do not lie inside the raw area.
const uint8_t* LogItemValue(Vmdb* vmdb, const LogItem& item);

}  // namespace velmora
