#pragma once
// Test support: whether a process waits inside an open(2) that does not
// return, as the loader's open of a FIFO does until a writer comes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velmora::testing_support {

// Whether a thread of the process `pid` is in an openat (x86-64 system call
// 257) now, and again a while later: no open of a file that answers lasts
// that long.
inline bool WaitsInAnOpen(pid_t pid) {
  const auto in_open = [pid] {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream call(task.path() / "syscall");
      std::string number;
      if (call >> number && number == "257") return true;
    }
    return false;
  };
  if (!in_open()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return in_open();
}

}  // namespace velmora::testing_support
