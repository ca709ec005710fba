#pragma once
// A snapshot of the running processes, each named by the file name of its
// executable (no folder), as the controller's process walk reports them.
// Processes whose executable this user may not read are left out.
#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora {

struct ProcessEntry {
  pid_t pid;
  std::string exe_name;
};

// False when the process list cannot be read at all.
bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes);

}  // namespace velmora
