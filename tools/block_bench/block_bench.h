#pragma once
// Test support: one BlockHandler on a small hand-built VMDB, as the
// interpreter calls it. The bench holds
//   - every value table (8-bit, 16-bit, 32-bit, 64-bit, TIME) with indexes
//     0 .. slots-1, their LockFlags, and STRING variables 0 .. strings-1;
//   - the block's instance data in a zero-filled buffer of exactly the size
//     the handler answers to command 3, so a read or write past it is caught
//     by the address sanitizer;
//   - the cycle time stamp and the seconds counter of the VMDB status, which
//     the test sets and steps (the stamp wraps as the tick does);
//   - the wall clock, frozen at a local time the test sets until the bench
//     ends;
//   - optionally the application's handle heap (fixed or growable, as the
//     image's heap size declares it) and resource-table entries;
//   - optionally a raw data area (then every array lies there, at the offset
//     its DINT variable holds) and a code image attached as the running one.
// On execute the parameter words lie behind their count word in a buffer of
// exactly that many words, as they do in the code.
//
//   BlockBench bench(handler);
//   bench.SetStamp(5000);
//   bench.Set<uint8_t>(kTypeBool, 1, 1);
//   bench.Execute({1, 2, 3, 4});
//   bench.Step(30);
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/block_handler.h"
#include "foundation/type_code.h"

namespace velmora {
struct Vmdb;
struct VmdbStatus;
}  // namespace velmora

namespace velmora::tools {

struct BlockBenchLayout {
  uint16_t slots = 32;  // variables per value table
  uint16_t strings = 4;
  uint8_t string_length = 40;  // maximum length of every STRING
  uint32_t raw_bytes = 0;       // size of the raw data area; 0: none
  int32_t heap_bytes = 0;       // application heap: 0 none, > 0 a fixed heap of that size, < 0 growable
  uint16_t handle_entries = 0;  // entries of the resource table (files, sockets)
};

class BlockBench {
 public:
  explicit BlockBench(BlockHandler handler, BlockBenchLayout layout = {});
  ~BlockBench();
  BlockBench(const BlockBench&) = delete;
  BlockBench& operator=(const BlockBench&) = delete;

  Vmdb* vmdb() const { return vmdb_; }
  VmdbStatus& status() const;
  BlockHandler handler() const { return handler_; }

  // The instance data; its size is the handler's answer to command 3.
  uint8_t* instance() const { return instance_.get(); }
  uint32_t instance_size() const { return instance_size_; }
  void ClearInstance();
  template <class T>
  T InstanceAt(uint32_t offset) const {
    T value{};
    std::memcpy(&value, instance_.get() + offset, sizeof value);
    return value;
  }

  // A command with the instance and no parameter list.
  int Command(uint16_t command);
  // Execute with these parameter words.
  int Execute(std::initializer_list<uint16_t> words);
  // Execute with the first `count` of these words (count at most words.size()).
  int Execute(const std::vector<uint16_t>& words, uint16_t count);
  int Execute(const std::vector<uint16_t>& words) { return Execute(words, static_cast<uint16_t>(words.size())); }

  // Cycle time stamp, seconds of run time and option flags of the status.
  void SetStamp(uint32_t stamp);
  void Step(uint32_t milliseconds);
  uint32_t stamp() const;
  void SetRunSeconds(uint32_t seconds);
  void SetOptions(uint32_t options);

  // Freezes the wall clock at this local time, in a zone `zone_offset_s`
  // seconds ahead of UTC.
  void SetLocalTime(int year, int month, int day, int hour, int minute, int second, int32_t zone_offset_s = 0);

  // Variables by type code and index; nothing happens (and T{} is read) for
  // an index beyond the table.
  template <class T>
  void Set(uint16_t type_code, uint16_t index, T value) {
    if (void* address = Address(type_code, index, sizeof value)) std::memcpy(address, &value, sizeof value);
  }
  template <class T>
  T Get(uint16_t type_code, uint16_t index) const {
    T value{};
    if (const void* address = Address(type_code, index, sizeof value)) std::memcpy(&value, address, sizeof value);
    return value;
  }
  void SetBool(uint16_t index, bool value) { Set<uint8_t>(kTypeBool, index, value ? 1 : 0); }
  void SetDint(uint16_t index, int32_t value) { Set(kTypeDint, index, value); }
  void SetReal(uint16_t index, float value) { Set(kTypeReal, index, value); }
  void SetLreal(uint16_t index, double value) { Set(kTypeLreal, index, value); }
  void SetTime(uint16_t index, uint32_t value) { Set(kTypeTime, index, value); }
  uint8_t Bool(uint16_t index) const { return Get<uint8_t>(kTypeBool, index); }
  int32_t Dint(uint16_t index) const { return Get<int32_t>(kTypeDint, index); }
  float Real(uint16_t index) const { return Get<float>(kTypeReal, index); }
  double Lreal(uint16_t index) const { return Get<double>(kTypeLreal, index); }
  uint32_t Time(uint16_t index) const { return Get<uint32_t>(kTypeTime, index); }

  // STRING variables: the text is cut to the maximum length.
  void SetText(uint16_t index, const std::string& text);
  std::string Text(uint16_t index) const;

  // Sets (lock) or clears (unlock) lock bits of the LockFlags byte of an index.
  void Lock(uint16_t index, uint8_t bits);
  void Unlock(uint16_t index, uint8_t bits);

  // Every byte of the value tables and LockFlags, to show that a call wrote nothing.
  std::vector<uint8_t> Snapshot() const;

  // The raw data area (null without one) and its size.
  uint8_t* raw() const;
  uint32_t raw_size() const { return layout_.raw_bytes; }

  // Attaches a copy of these image bytes as the running code image.
  void AttachCode(std::vector<uint8_t> image);

 private:
  void* Address(uint16_t type_code, uint16_t index, uint32_t size) const;
  int Run(const uint16_t* words, uint16_t count);

  BlockHandler handler_;
  BlockBenchLayout layout_;
  Vmdb* vmdb_ = nullptr;
  std::unique_ptr<uint8_t[]> instance_;
  std::vector<uint8_t> code_;
  uint32_t instance_size_ = 0;
  bool clock_frozen_ = false;
};

}  // namespace velmora::tools
