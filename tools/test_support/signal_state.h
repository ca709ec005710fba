#pragma once
// Test support: a process's signal state as the kernel shows it in
// /proc/PID/status: the signals its main thread blocks and those it ignores.
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace velmora::testing_support {

constexpr uint64_t SignalBit(int signal) { return uint64_t{1} << (signal - 1); }

struct SignalState {
  uint64_t blocked = 0;  // SigBlk
  uint64_t ignored = 0;  // SigIgn
};

// Empty when the process is gone or its status cannot be read.
inline std::optional<SignalState> ReadSignalState(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  SignalState state;
  int found = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) {
      state.blocked = std::stoull(line.substr(7), nullptr, 16);
      ++found;
    } else if (line.starts_with("SigIgn:")) {
      state.ignored = std::stoull(line.substr(7), nullptr, 16);
      ++found;
    }
  }
  if (found != 2) return std::nullopt;
  return state;
}

}  // namespace velmora::testing_support
