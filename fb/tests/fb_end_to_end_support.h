#pragma once
// The main program in a program directory of its own with the libraries of
// "FB\" in place, read as a workbench reads memory.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vmdb.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora::fb::testing {

class FbRuntime {
 public:
  // Puts the files into the program directory's "FB/" under their own names.
  explicit FbRuntime(const std::vector<std::string>& libraries) {
    std::filesystem::create_directories(runtime.dir() / "FB");
    for (const std::string& library : libraries) {
      std::filesystem::copy_file(library, runtime.dir() / "FB" / std::filesystem::path(library).filename());
    }
  }

  bool Start(const std::vector<uint8_t>& image) {
    runtime.WriteFile("j8.cod", image);
    return runtime.Start() && link.Connect(runtime.workbench_port());
  }
  bool Restart() {
    link.Close();
    return runtime.Restart() && link.Connect(runtime.workbench_port());
  }

  std::optional<std::vector<uint8_t>> Read(uint8_t table, uint32_t offset, uint16_t length) {
    const auto reply = link.Extended(wbclient::MemoryReadFrame(1, table, offset, length, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 8u + length || reply->data[0] != 0) return {};
    return std::vector<uint8_t>(reply->data.begin() + 8, reply->data.end());
  }
  template <class T>
  T Value(uint8_t table, uint32_t index) {
    T value{};
    if (auto bytes = Read(table, index * static_cast<uint32_t>(sizeof(T)), sizeof(T))) {
      std::memcpy(&value, bytes->data(), sizeof(T));
    }
    return value;
  }

  // Polls (at most 20 s) until the condition holds.
  static bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  wbclient::RuntimeProcess runtime{VELMORA_PROGRAM};
  wbclient::TcpLink link;
};

}  // namespace velmora::fb::testing
