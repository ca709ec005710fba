#pragma once
// Test support: an outside program (a Modbus server, socat, a Python peer)
// run as a child process whose standard output the test reads line by line,
// ended in order (SIGTERM, then SIGKILL if it hangs) when the object goes.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace wbclient {

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with the arguments; its standard error goes to
  // `log` when given, else it is discarded.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of its output without the newline; empty when none came
  // within the bound or the output ended.
  std::string ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // The first line that begins with `prefix`, the lines before it skipped.
  std::string ReadLineStartingWith(const std::string& prefix,
                                   std::chrono::milliseconds bound = std::chrono::seconds(20));
  void Stop();
  // Ends it as a crash would: SIGKILL, nothing closed in order.
  void Kill();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace wbclient
