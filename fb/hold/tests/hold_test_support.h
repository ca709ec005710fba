#pragma once
// Test support for the retain blocks: a retain memory in a vector, and block
// benches whose handler is a block of one library object under test.
#include <cstdint>
#include <cstring>
#include <vector>

#include "block_bench/block_bench.h"
#include "hold/hold_library.h"

namespace velmora::fb::testing {

class VectorMemory final : public RetainMemory {
 public:
  explicit VectorMemory(uint32_t size) : bytes(size, 0) {}
  uint32_t Size() override { return static_cast<uint32_t>(bytes.size()); }
  void Read(uint32_t address, void* buffer, uint32_t length) override {
    if (uint64_t{address} + length > bytes.size()) {
      ++faults;
      std::memset(buffer, 0, length);
      return;
    }
    std::memcpy(buffer, bytes.data() + address, length);
  }
  void Write(uint32_t address, const void* buffer, uint32_t length) override {
    if (uint64_t{address} + length > bytes.size()) {
      ++faults;
      return;
    }
    std::memcpy(bytes.data() + address, buffer, length);
    ++writes;
  }
  uint16_t U16(uint32_t address) const {
    uint16_t v;
    std::memcpy(&v, bytes.data() + address, 2);
    return v;
  }
  void PutU16(uint32_t address, uint16_t v) { std::memcpy(bytes.data() + address, &v, 2); }

  std::vector<uint8_t> bytes;
  int faults = 0;  // accesses outside the memory: never expected
  int writes = 0;
};

// The library the trampolines below reach; one test at a time sets it.
inline HoldLibrary* current_library = nullptr;

inline int VariaHandler(uint16_t command, Vmdb* vmdb, void*, void*, const uint16_t* params) {
  return current_library->RetainVariable(command, vmdb, params);
}
inline int ArrayHandler(uint16_t command, Vmdb* vmdb, void*, void*, const uint16_t* params) {
  return current_library->RetainArray(command, vmdb, params);
}
inline int FormatHandler(uint16_t command, Vmdb* vmdb, void*, void*, const uint16_t* params) {
  return current_library->RetainFormat(command, vmdb, params);
}

// One library on one memory with a bench per block.
struct HoldFixture {
  explicit HoldFixture(uint32_t memory_size, tools::BlockBenchLayout layout = {})
      : memory(memory_size), library(memory), varia(VariaHandler, layout), array(ArrayHandler, layout),
        format(FormatHandler, layout) {}
  ~HoldFixture() { current_library = nullptr; }

  VectorMemory memory;
  HoldLibrary library;
  // The benches ask their handlers at once: the library must be current first.
  bool current = (current_library = &library, true);
  tools::BlockBench varia;
  tools::BlockBench array;
  tools::BlockBench format;
};

}  // namespace velmora::fb::testing
