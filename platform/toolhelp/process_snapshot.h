#pragma once
// A snapshot of the controller's running processes, each named by the file
// name of its executable (no folder), as the controller's process walk
// reports them.
//
// On the controller every process is the controller's. This machine holds
// several simulated controllers side by side (each test its own, another
// suite's, an operator's), and one controller sees only its own processes: a
// process belongs to the controller whose root its environment names
// (VELMORA_CONTROLLER_ROOT, else the default under its HOME; see
// folders/controller_folders.h). The snapshot holds the processes of the
// caller's controller, the caller always among them. Processes whose
// executable or environment this user may not read are left out.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ProcessEntry {
  pid_t pid;
  std::string exe_name;
};

// False when the process list cannot be read at all.
bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes);

// The value of `name` in an environment block of NUL-ended "NAME=value"
// entries (as /proc/<pid>/environ holds it); none when it is not set. The
// first entry of the name counts, as getenv takes it.
std::optional<std::string> EnvironmentValue(std::string_view block, std::string_view name);

}  // namespace velmora
