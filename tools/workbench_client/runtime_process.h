#pragma once
// Test support: the main program run as its own process in a fresh program
// directory, on a workbench port and an event port the OS just handed out,
// without discovery, ended in order (SIGTERM, then SIGKILL if it hangs) when
// the object goes. Unless the test names a controller root
// (VELMORA_CONTROLLER_ROOT), the program is a controller of its own, rooted
// in its directory: no process of another controller counts for it.
#include <sys/types.h>

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workbench_client/wire.h"

namespace wbclient {

class RuntimeProcess {
 public:
  // `program`: the path of the built main program.
  explicit RuntimeProcess(std::string program);
  ~RuntimeProcess();
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Runs another program file from the next start on, such as a copy of the
  // main program inside dir().
  void SetProgram(std::string program) { program_ = std::move(program); }
  // A file of the program directory, such as "j8.cod".
  void WriteFile(const std::string& name, const Bytes& content) const;
  // From the next start on, the program's standard output and standard
  // error are `descriptor` (a pipe, a terminal), or closed when it is
  // kNoConsole, instead of the log file and the test's own output.
  static constexpr int kNoConsole = -1;
  void SetConsole(int descriptor) {
    console_ = descriptor;
    own_console_ = true;
  }
  // From the next start on, the program starts with `signal` ignored, as a
  // shell without job control starts a program in the background (SIGINT)
  // or nohup does (SIGHUP).
  void IgnoreAtStart(int signal) { ignored_.push_back(signal); }

  // Writes Config.bin with the workbench port and starts the program; true
  // once its workbench port accepts a connection (within 10 s).
  bool Start();
  // As Start, but true once the program runs, without waiting for its port;
  // with `pending_signal`, it begins with that signal blocked and already
  // pending, as one that arrives before its first line.
  bool Spawn(int pending_signal = 0);
  void Stop();
  // True when the program ends by itself within the bound (it is then
  // reaped).
  bool WaitForExit(std::chrono::milliseconds bound);
  // How the end WaitForExit saw came: the exit code, or 128 and the number
  // of the signal that ended it.
  std::optional<int> exit_code() const { return exit_code_; }
  // Ends the program at once (SIGKILL), as a crash or a power cut would.
  void Kill();
  // Starts the program again on the ports of the first start.
  bool Restart();

  uint16_t workbench_port() const { return workbench_port_; }
  uint16_t event_port() const { return event_port_; }
  pid_t pid() const { return pid_; }
  // What the program wrote to standard error so far; nothing when SetConsole
  // gave it another.
  std::string Log() const;

 private:
  void WriteConfig();
  bool Launch(int pending_signal = 0, bool await_port = true);

  std::string program_;
  std::filesystem::path dir_;
  uint16_t workbench_port_ = 0;
  uint16_t event_port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  bool own_console_ = false;
  int console_ = kNoConsole;
  std::vector<int> ignored_;
};

}  // namespace wbclient
