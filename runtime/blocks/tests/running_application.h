#pragma once
// Shared by the block tests that run the main program: the program in a
// fresh directory on ports of its own, a workbench link to it, and the
// application's variables read as a workbench reads memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/vmdb.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora::testing {

class RunningApplication : public ::testing::Test {
 protected:
  // Stores the image as the program's code, starts the program and links to it.
  void Launch(const std::vector<uint8_t>& image) {
    runtime_.WriteFile("j8.cod", image);
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    ASSERT_TRUE(link_.Connect(runtime_.workbench_port()));
  }

  // Bytes of a VMDB table (or another memory area); none when the read fails.
  std::optional<std::vector<uint8_t>> Read(uint8_t area, uint32_t offset, uint16_t length) {
    const auto reply = link_.Extended(wbclient::MemoryReadFrame(1, area, offset, length, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 8u + length || reply->data[0] != 0) return {};
    return std::vector<uint8_t>(reply->data.begin() + 8, reply->data.end());
  }
  // A value at a byte offset of an area; 0 when the read fails.
  template <class T>
  T At(uint8_t area, uint32_t offset) {
    T value{};
    if (auto bytes = Read(area, offset, sizeof(T))) std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
  }
  bool Bool(uint32_t i) { return At<uint8_t>(kTable8Bit, i) != 0; }
  int16_t Int(uint32_t i) { return At<int16_t>(kTable16Bit, i * 2); }
  int32_t Dint(uint32_t i) { return At<int32_t>(kTable32Bit, i * 4); }
  float Real(uint32_t i) { return At<float>(kTable32Bit, i * 4); }
  uint32_t Time(uint32_t i) { return At<uint32_t>(kTableTime, i * 4); }

  // Polls (at most 20 s) until the condition holds.
  static bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink link_;
};

}  // namespace velmora::testing
