#pragma once
// What the controller blocks need of the runtime and the operating system
// beyond KOVSDK: the runtime mode, and for the restart block the process
// start, the process walk, the top-level windows and a posted message. The
// library's own host reaches the platform; tests put one of their own in its
// place.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "toolhelp/process_snapshot.h"
#include "window_registry/window_registry.h"

namespace velmora::fb {

class KovHost {
 public:
  virtual ~KovHost() = default;
  // 0 standard, 1 redundancy main, 2 redundancy backup.
  virtual uint32_t RuntimeMode() = 0;
  // Starts the program at the native path as a new process, without a
  // command line; false when it could not be started.
  virtual bool StartProcess(const std::string& path) = 0;
  // False when no snapshot can be taken.
  virtual bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes) = 0;
  virtual pid_t CurrentProcessId() = 0;
  // The top-level windows, in enumeration order.
  virtual std::vector<RegisteredWindow> TopLevelWindows() = 0;
  virtual bool PostMessage(const RegisteredWindow& window, uint32_t message) = 0;
};

// The host the blocks use; null restores the library's own, which reaches
// the platform.
KovHost& CurrentKovHost();
void SetKovHost(KovHost* host);

}  // namespace velmora::fb
