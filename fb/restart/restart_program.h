#pragma once
// The restart program's work: wait until no runtime process runs, then start
// the runtime of the folder above "FB\" again. Nothing outside decides what is
// started: the path comes from the program's own folder alone.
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
  virtual bool FileExists(const std::string& path) = 0;
  virtual bool StartProgram(const std::string& path) = 0;
};

// The runtime beside the folder "FB": the directory without its last folder
// when that folder is "FB" (either separator), else the whole directory,
// followed by "Velmora.exe".
std::string RuntimePath(const std::string& directory);

// Runs the program to its end; the exit code (always 0).
int RunRestart(RestartHost& host);

}  // namespace velmora::fb
