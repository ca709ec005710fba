// Fb_Hold: the retain block library as the runtime loads it from "FB\". The
// block scan and the hook binding open the same file, so both reach this one
// library object and share its state.
#include <cstdint>

#include "foundation/block_handler.h"
#include "hold/hold_library.h"
#include "kovsdk/kovsdk.h"

namespace {

using velmora::Vmdb;
using velmora::fb::HoldLibrary;
using velmora::fb::RetainMemory;

// The store lives in memory type 0 of the controller; the runtime's own
// retain store uses type 1.
class ControllerMemory final : public RetainMemory {
 public:
  uint32_t Size() override { return kov_GetMemorySize(kType); }
  void Read(uint32_t address, void* buffer, uint32_t length) override {
    kov_ReadMemory(address, buffer, length, kType);
  }
  void Write(uint32_t address, const void* buffer, uint32_t length) override {
    kov_WriteMemory(address, buffer, length, kType);
  }

 private:
  static constexpr uint32_t kType = 0;
};

HoldLibrary& Library() {
  static ControllerMemory memory;
  static HoldLibrary library(memory);
  return library;
}

constexpr const char* kBlockNames[] = {"RET_RETAINVARIA", "RET_RETAINARRAY", "RET_RETAINFORMA"};

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int FbDll_IsValid() { return 1; }

EXPORT const char* FbDll_GetBlockName(int number) {
  constexpr int kCount = sizeof kBlockNames / sizeof kBlockNames[0];
  return number >= 1 && number <= kCount ? kBlockNames[number - 1] : nullptr;
}

EXPORT int FirstCycle(int flag) { return Library().FirstCycle(flag); }
EXPORT int WarmStart(int flag) { return Library().WarmStart(flag); }

EXPORT int RET_RETAINVARIA(uint16_t command, Vmdb* vmdb, void*, void*, const uint16_t* params) {
  return Library().RetainVariable(command, vmdb, params);
}
EXPORT int RET_RETAINARRAY(uint16_t command, Vmdb* vmdb, void*, void*, const uint16_t* params) {
  return Library().RetainArray(command, vmdb, params);
}
EXPORT int RET_RETAINFORMA(uint16_t command, Vmdb* vmdb, void*, void*, const uint16_t* params) {
  return Library().RetainFormat(command, vmdb, params);
}
