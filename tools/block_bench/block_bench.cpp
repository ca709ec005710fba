/*
 * Runs a single block handler against a VMDB assembled by hand, without a code image to size it.
 * The constructor fills the table directory, allocates the block, sets up strings and heap, and
 * then asks the handler for its instance size. Tests write variables, execute parameter words and
 * read results back through addresses that are checked for type width and index. The VMDB, the
 * instance buffer and any attached code belong to the bench, while a frozen wall clock reaches
 * beyond it and is released at the end.
 */
#include "block_bench/block_bench.h"

#include <algorithm>

#include "foundation/engine_address.h"
#include "foundation/handle_heap.h"
#include "foundation/os_clock.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"

namespace velmora::tools {
namespace {

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
  // gives era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Months count from March as 0, and the fraction yields the days before each: for 1 May, (153 *
  // 2 + 2) / 5 is 61, the 31 of March and 30 of April.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 the sum is 4 * 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + day_of_era - 719468;
}

struct Group {
  int table;
  uint32_t width;
};

// The bench's own map of type codes to tables, apart from the engine's.
bool GroupOf(uint16_t type_code, Group* group) {
  switch (type_code) {
    case kTypeBool: case kTypeSint: case kTypeUsint: *group = {kTable8Bit, 1}; return true;
    case kTypeInt: case kTypeUint: *group = {kTable16Bit, 2}; return true;
    case kTypeDint: case kTypeReal: case kTypeUdint: *group = {kTable32Bit, 4}; return true;
    case kTypeLint: case kTypeLreal: case kTypeUlint: *group = {kTable64Bit, 8}; return true;
    case kTypeTime: *group = {kTableTime, 4}; return true;
    // A code without a group makes Address return null, so Set writes nothing and Get returns a
    // zero value.
    default: return false;
  }
}

// The tables Snapshot joins, in this order. The status table is left out, so stepping the time
// stamp does not change a snapshot.
constexpr int kValueTables[] = {kTableLockFlags, kTable8Bit, kTable16Bit, kTable32Bit,
                                kTable64Bit,     kTableTime, kTableStringArea, kTableRawArea};

}  // namespace

BlockBench::BlockBench(BlockHandler handler, BlockBenchLayout layout) : handler_(handler), layout_(layout) {
  VmdbTable directory[kVmdbTableCount]{};
  auto table = [&](int k, uint16_t element_size, uint16_t capacity) {
    directory[k].element_size = element_size;
    directory[k].capacity = capacity;
    // The whole capacity is declared used, so the directory covers each index from 0 to capacity -
    // 1.
    directory[k].used = capacity;
  };
  table(kTableStatus, sizeof(VmdbStatus), 1);
  table(kTableLockFlags, 1, layout.slots);
  table(kTable8Bit, 1, layout.slots);
  table(kTable16Bit, 2, layout.slots);
  table(kTable32Bit, 4, layout.slots);
  table(kTable64Bit, 8, layout.slots);
  table(kTableTime, 4, layout.slots);
  table(kTableStringPointers, 4, layout.strings);
  // Three bytes go beyond the text: maximum length, current length and the closing zero. A maximum
  // of 40 takes 43 bytes.
  const uint32_t string_size = layout.string_length + 3u;
  directory[kTableStringArea].byte_size = string_size * layout.strings;
  directory[kTableStringArea].element_size = 1;
  // A fixed heap lies directly behind the application info in the same table. A growable one,
  // marked by a negative size, takes no room here.
  const uint32_t fixed_heap = layout.heap_bytes > 0 ? static_cast<uint32_t>(layout.heap_bytes) : 0;
  directory[kTableAppInfo].byte_size = sizeof(VmdbAppInfo) + fixed_heap;
  directory[kTableAppInfo].element_size = 1;
  if (layout.handle_entries != 0) table(kTableHandles, 12, layout.handle_entries);
  directory[kTableRawArea].byte_size = layout.raw_bytes;
  directory[kTableRawArea].element_size = 1;

  const uint32_t size = ComputeVmdbSize(directory);
  vmdb_ = AllocateVmdb(size);
  std::memcpy(vmdb_->tables, directory, sizeof directory);
  AssignVmdbAddresses(vmdb_, size);
  auto* pointers = VmdbTableData(vmdb_, kTableStringPointers);
  const EngineAddr area = vmdb_->tables[kTableStringArea].address;
  for (uint16_t i = 0; i < layout.strings; ++i) {
    // Strings lie one after the other, so with 43 bytes each, string 2 starts at area + 86. Its
    // address goes into the pointer table and its maximum length into its first byte.
    const EngineAddr at = area + i * string_size;
    std::memcpy(pointers + 4u * i, &at, 4);
    static_cast<uint8_t*>(FromEngine(vmdb_, at))[0] = layout.string_length;
  }
  VmdbAppInfo* info = GetVmdbAppInfo(vmdb_);
  if (fixed_heap != 0) {
    info->heap = ToEngine(vmdb_, FormatHandleHeap(info + 1, fixed_heap, 0));
  } else if (layout.heap_bytes < 0) {
    // The growable heap is held by the VMDB's context, so the info gets a token in place of an
    // engine address.
    VmdbContextOf(vmdb_)->growable_heap = CreateGrowableHandleHeap(256);
    info->heap = kGrowableHeapToken;
  }

  // The size is asked for with null pointers throughout, so a handler must answer this command
  // without touching VMDB, instance or parameters.
  instance_size_ = static_cast<uint32_t>(handler_(kBlockInstanceDataSize, nullptr, nullptr, nullptr, nullptr));
  // At least one byte is allocated, so the instance pointer is valid even for a handler that needs
  // no data.
  instance_.reset(new uint8_t[std::max<uint32_t>(instance_size_, 1)]);
  ClearInstance();
}

BlockBench::~BlockBench() {
  // The clock calls take no bench, so a freeze left in place would carry over into later tests.
  if (clock_frozen_) ClockReleaseAll();
  ReleaseAppHeap(vmdb_);
  FreeVmdb(vmdb_);
}

uint8_t* BlockBench::raw() const { return layout_.raw_bytes != 0 ? VmdbTableData(vmdb_, kTableRawArea) : nullptr; }

void BlockBench::AttachCode(std::vector<uint8_t> image) {
  // The bytes are moved into the member first, because the VMDB is then given a pointer into it.
  code_ = std::move(image);
  SetVmdbCode(vmdb_, code_.data(), static_cast<uint32_t>(code_.size()));
}

VmdbStatus& BlockBench::status() const { return *GetVmdbStatus(vmdb_); }

void BlockBench::ClearInstance() { std::memset(instance_.get(), 0, std::max<uint32_t>(instance_size_, 1)); }

int BlockBench::Command(uint16_t command) { return handler_(command, vmdb_, nullptr, instance_.get(), nullptr); }

int BlockBench::Execute(std::initializer_list<uint16_t> words) {
  return Run(words.begin(), static_cast<uint16_t>(words.size()));
}

int BlockBench::Execute(const std::vector<uint16_t>& words, uint16_t count) {
  // The count is capped at the words present, so Run never copies past the end of the vector.
  return Run(words.data(), std::min<uint16_t>(count, static_cast<uint16_t>(words.size())));
}

int BlockBench::Run(const uint16_t* words, uint16_t count) {
  std::unique_ptr<uint16_t[]> list(new uint16_t[count + 1u]);
  list[0] = count;
  std::copy(words, words + count, list.get() + 1);
  // The handler gets the first parameter word and finds the count just in front of it: words 7 and
  // 9 are stored as 2, 7, 9, and the pointer is to the 7.
  return handler_(kBlockExecute, vmdb_, nullptr, instance_.get(), list.get() + 1);
}

void BlockBench::SetStamp(uint32_t stamp) { status().cycle_stamp = stamp; }
// The addition wraps at 32 bits: 4294967290 stepped by 10 becomes 4.
void BlockBench::Step(uint32_t milliseconds) { status().cycle_stamp += milliseconds; }
uint32_t BlockBench::stamp() const { return status().cycle_stamp; }
void BlockBench::SetRunSeconds(uint32_t seconds) { status().run_seconds = seconds; }
void BlockBench::SetOptions(uint32_t options) { status().options = options; }

void BlockBench::SetLocalTime(int year, int month, int day, int hour, int minute, int second, int32_t zone_offset_s) {
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The clock is set in UTC, so the offset is subtracted: 01:00 on 1970-01-01 in a zone 3600
  // seconds ahead freezes at 0.
  ClockFreezeWallTime(local - zone_offset_s, 0);
  ClockFixZone(zone_offset_s, ZoneState::Standard);
  clock_frozen_ = true;
}

void* BlockBench::Address(uint16_t type_code, uint16_t index, uint32_t size) const {
  Group group;
  // The width must match as well as the index, so a one-byte value for a DINT is refused instead
  // of changing part of the variable.
  if (!GroupOf(type_code, &group) || group.width != size || index >= layout_.slots) return nullptr;
  return VmdbTableData(vmdb_, group.table) + uint32_t{index} * group.width;
}

void BlockBench::SetText(uint16_t index, const std::string& text) {
  if (index >= layout_.strings) return;
  EngineAddr at = 0;
  std::memcpy(&at, VmdbTableData(vmdb_, kTableStringPointers) + 4u * index, 4);
  auto* value = static_cast<uint8_t*>(FromEngine(vmdb_, at));
  // Text is cut to the maximum in the first byte. With a maximum of 40 the closing zero then lands
  // at byte 42 at most, the last of the string's 43.
  const size_t length = std::min<size_t>(text.size(), value[0]);
  value[1] = static_cast<uint8_t>(length);
  std::memcpy(value + 2, text.data(), length);
  value[2 + length] = 0;
}

std::string BlockBench::Text(uint16_t index) const {
  if (index >= layout_.strings) return {};
  EngineAddr at = 0;
  std::memcpy(&at, VmdbTableData(vmdb_, kTableStringPointers) + 4u * index, 4);
  const auto* value = static_cast<const uint8_t*>(FromEngine(vmdb_, at));
  // The current length is limited by the maximum, so a length byte of 200 in a string of 40 reads
  // 40 characters and not its neighbours.
  return std::string(reinterpret_cast<const char*>(value + 2), std::min(value[1], value[0]));
}

void BlockBench::Lock(uint16_t index, uint8_t bits) {
  if (index < layout_.slots) VmdbTableData(vmdb_, kTableLockFlags)[index] |= bits;
}

void BlockBench::Unlock(uint16_t index, uint8_t bits) {
  // The complement is computed as an int and narrowed again, which clears the given bits and keeps
  // the others.
  if (index < layout_.slots) VmdbTableData(vmdb_, kTableLockFlags)[index] &= static_cast<uint8_t>(~bits);
}

std::vector<uint8_t> BlockBench::Snapshot() const {
  std::vector<uint8_t> bytes;
  for (int table : kValueTables) {
    const uint8_t* data = VmdbTableData(vmdb_, table);
    // A table without data is skipped, so snapshots are comparable only between calls on the same
    // layout.
    if (data != nullptr) bytes.insert(bytes.end(), data, data + VmdbTableBytes(vmdb_, table));
  }
  return bytes;
}

}  // namespace velmora::tools
