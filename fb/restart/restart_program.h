#pragma once
// The restart program's work: wait until no runtime process of this
// controller runs, then start the runtime again as a new process with no
// command line.
//
// The runtime it starts is the one that started it: a runtime hands the
// processes it starts its own executable (VELMORA_RUNTIME_PROGRAM) and its
// settings (program directory, ports) in their environment, so the runtime
// started again serves the same program directory the same way whatever the
// folders look like. Without that hand-over (a restart program started some
// other way) it is the "Velmora.exe" of the folder above "FB\". On the
// controller's own layout both are the same file. Only a file named
// "Velmora.exe" is ever started. The runtime started learns which process it
// replaces (VELMORA_RESTART_OF, set in main.cpp), and waits for that one to
// leave the program directory rather than being refused it.
#include <cstdint>
#include <string>
#include <vector>

#include "toolhelp/process_snapshot.h"

namespace velmora::fb {

class RestartHost {
 public:
  virtual ~RestartHost() = default;
  // False when no snapshot can be taken.
  virtual bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes) = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
  // The program's own folder, ending in its separator.
  virtual std::string ProgramDirectory() = 0;
  // The executable the runtime that started this program handed over; ""
  // without one.
  virtual std::string HandedOverRuntime() = 0;
  virtual bool FileExists(const std::string& path) = 0;
  virtual bool StartProgram(const std::string& path) = 0;
};

// The runtime beside the folder "FB": the directory without its last folder
// when that folder is "FB" (either separator), else the whole directory,
// followed by "Velmora.exe".
std::string RuntimePath(const std::string& directory);

// The runtime to start: the handed-over executable when it is a
// "Velmora.exe", else RuntimePath of the program directory.
std::string RuntimeToStart(RestartHost& host);

// Runs the program to its end; the exit code (always 0).
int RunRestart(RestartHost& host);

}  // namespace velmora::fb
