/*
 * Lays out a real VMDB block without a code image, so that access code can be tested on its own.
 * The constructor turns a VmdbShape into a directory, allocates the block, assigns addresses and
 * links the STRING slots to their storage; the accessors then read and write that block directly.
 * The object owns the block and frees it in its destructor.
 */
#pragma once
// A small variable database for tests: the value tables, LockFlags, the STRING
// pointer table and STRING area laid out as the build lays them out, and an
// optional raw data area.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/string_value.h"
#include "foundation/vmdb.h"

namespace velmora {

// Counts are capacities and include index 0, so a count of 16 gives indexes 0 to 15.
struct VmdbShape {
  uint16_t count8 = 16;
  uint16_t count16 = 16;
  uint16_t count32 = 16;
  uint16_t count64 = 16;
  uint16_t count_time = 16;
  // Maximum lengths of STRING 1, 2, ...; index 0 has no StringValue.
  std::vector<uint8_t> string_max;
  uint32_t raw_area = 0;
};

class TestVmdb {
 public:
  explicit TestVmdb(const VmdbShape& shape = {}) {
    VmdbTable dir[kVmdbTableCount]{};
    // One slot more than there are strings, because slot 0 stays unused.
    const auto strings = static_cast<uint16_t>(shape.string_max.size() + 1);
    uint32_t string_area = 0;
    // A StringValue takes its maximum plus 3 bytes: maxima of 5 and 10 need 8 + 13 = 21.
    for (uint8_t max : shape.string_max) string_area += max + 3u;
    // LockFlags has one byte per index shared by the value tables, so it must be as long as the
    // longest of them.
    uint16_t lock_count = strings;
    for (uint16_t n : {shape.count8, shape.count16, shape.count32, shape.count64, shape.count_time}) {
      if (n > lock_count) lock_count = n;
    }
    // Tables with elements are sized by element size times capacity; plain areas give a byte size
    // and leave the capacity 0.
    dir[kTableStatus] = {0, 0, 248, 0, 0, 1};
    dir[kTableAppInfo] = {0, 112, 1, 0, 0, 0};
    dir[kTableLockFlags] = {0, 0, 1, 0, 0, lock_count};
    dir[kTable8Bit] = {0, 0, 1, 0, 0, shape.count8};
    dir[kTable16Bit] = {0, 0, 2, 0, 0, shape.count16};
    dir[kTable32Bit] = {0, 0, 4, 0, 0, shape.count32};
    dir[kTable64Bit] = {0, 0, 8, 0, 0, shape.count64};
    dir[kTableTime] = {0, 0, 4, 0, 0, shape.count_time};
    dir[kTableStringPointers] = {0, 0, 4, 0, 0, strings};
    dir[kTableStringArea] = {0, string_area, 1, 0, 0, 0};
    dir[kTableRawArea] = {0, shape.raw_area, 1, 0, 0, 0};
    const uint32_t size = ComputeVmdbSize(dir);
    vmdb_ = AllocateVmdb(size);
    // After a failure get() returns null, and the accessors below must not be used.
    if (vmdb_ == nullptr) return;
    std::memcpy(vmdb_->tables, dir, sizeof dir);
    if (!AssignVmdbAddresses(vmdb_, size)) {
      FreeVmdb(vmdb_);
      vmdb_ = nullptr;
      return;
    }
    // As the build does: each StringValue at the next free byte of the area,
    // its engine address in the pointer table, only its maximum written.
    uint8_t* area = VmdbTableData(vmdb_, kTableStringArea);
    auto* slots = VmdbTableAs<EngineAddr>(vmdb_, kTableStringPointers);
    for (size_t i = 0; i < shape.string_max.size(); ++i) {
      area[0] = shape.string_max[i];
      slots[i + 1] = ToEngine(vmdb_, area);
      area += shape.string_max[i] + 3u;
    }
  }
  ~TestVmdb() { FreeVmdb(vmdb_); }
  // A copy would free the same block a second time.
  TestVmdb(const TestVmdb&) = delete;
  TestVmdb& operator=(const TestVmdb&) = delete;

  Vmdb* get() const { return vmdb_; }

  // The index must lie below the table's capacity, and T must have the element width because
  // sizeof(T) is the stride.
  template <class T>
  T* At(int table, uint16_t index) const {
    return reinterpret_cast<T*>(VmdbTableData(vmdb_, table) + uint32_t{index} * sizeof(T));
  }
  template <class T>
  void Set(int table, uint16_t index, T value) const {
    std::memcpy(At<T>(table, index), &value, sizeof value);
  }
  template <class T>
  T Get(int table, uint16_t index) const {
    T value;
    std::memcpy(&value, At<T>(table, index), sizeof value);
    return value;
  }

  uint8_t& Lock(uint16_t index) const { return *At<uint8_t>(kTableLockFlags, index); }
  uint8_t* Raw() const { return VmdbTableData(vmdb_, kTableRawArea); }
  // Returned by reference, so a test can replace the stored address with one of its own.
  EngineAddr& StringSlot(uint16_t index) const { return *At<EngineAddr>(kTableStringPointers, index); }
  StringValue* Str(uint16_t index) const {
    return static_cast<StringValue*>(FromEngine(vmdb_, StringSlot(index), 3));
  }

  void SetText(uint16_t index, std::string_view text) const {
    StringAssignBytes(Str(index), text.data(), static_cast<uint32_t>(text.size()));
  }
  // The stored length bounds the copy, not a terminator.
  std::string Text(uint16_t index) const {
    const StringValue* s = Str(index);
    return std::string(s->chars(), s->len);
  }

 private:
  Vmdb* vmdb_ = nullptr;
};

}  // namespace velmora
