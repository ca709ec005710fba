/*
 * Keeps a temporary directory for one program under test, writes its configuration there, and
 * starts, watches and ends it. Start and Spawn choose ports and write the configuration before
 * Launch; Restart goes straight to Launch, so ports and files stay as they were. All of them
 * refuse while pid_ is above zero. Stop, Kill and a WaitForExit that saw the end reap the child
 * and reset pid_, which allows the next start.
 */
#include "workbench_client/runtime_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "workbench_client/workbench_client.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace wbclient {
namespace {

constexpr size_t kConfigSize = 52;
constexpr size_t kConfigPortOffset = 50;

// The status is dropped, so exit_code_ stays empty after an end seen here.
bool Exited(pid_t pid, int tries) {
  int status = 0;
  for (int i = 0; i < tries; ++i) {
    if (waitpid(pid, &status, WNOHANG) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

RuntimeProcess::RuntimeProcess(std::string program) : program_(std::move(program)) {
  // mkdtemp fills in the X's in place, hence a writable array. On failure dir_ stays empty and
  // every start returns false.
  char pattern[] = "/tmp/velmora-run.XXXXXX";
  if (mkdtemp(pattern) != nullptr) dir_ = pattern;
}

RuntimeProcess::~RuntimeProcess() {
  // The program must be gone before its directory is removed, or it could still write there.
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void RuntimeProcess::WriteFile(const std::string& name, const Bytes& content) const {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // launch that follows.
  std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

void RuntimeProcess::WriteConfig() {
  workbench_port_ = FreePort(SOCK_STREAM);
  event_port_ = FreePort(SOCK_STREAM);
  Bytes config(kConfigSize, 0);
  // Low byte first: port 8080 is 0x1F90, so byte 50 gets 0x90 and byte 51 gets 0x1F.
  config[kConfigPortOffset] = static_cast<uint8_t>(workbench_port_);
  config[kConfigPortOffset + 1] = static_cast<uint8_t>(workbench_port_ >> 8);
  WriteFile("Config.bin", config);
}

bool RuntimeProcess::Start() {
  if (dir_.empty() || pid_ > 0) return false;
  WriteConfig();
  return Launch();
}

bool RuntimeProcess::Spawn(int pending_signal) {
  if (dir_.empty() || pid_ > 0) return false;
  WriteConfig();
  return Launch(pending_signal, false);
}

bool RuntimeProcess::Restart() {
  // Port 0 means that no earlier start has chosen ports and written the configuration.
  if (dir_.empty() || pid_ > 0 || workbench_port_ == 0) return false;
  return Launch();
}

// Failures inside the child show only as its exit code: 125 for the pending signal, 126 for the
// output, 127 for the exec. Without await_port the result is true even then, and WaitForExit tells
// the code.
bool RuntimeProcess::Launch(int pending_signal, bool await_port) {
  // Everything the child needs is made before the fork.
  const std::string log = (dir_ / "stderr.txt").string();
  std::vector<std::string> args = {program_, "--dir", dir_.string(), "--event-port", std::to_string(event_port_),
                                   "--discovery-port", "0"};
  std::vector<std::string> env;
  bool own_root = false;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
    // 24 is the length of the name with its "=", so a variable set to nothing does not count as a
    // choice.
    own_root = own_root || (env.back().starts_with("VELMORA_CONTROLLER_ROOT=") && env.back().size() > 24);
  }
  // A controller of its own unless the test chose one: its processes are
  // then the only ones it sees.
  if (!own_root) env.push_back("VELMORA_CONTROLLER_ROOT=" + (dir_ / "controller").string());
  // These point into the strings of args and env, which must not change from here on.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  exit_code_.reset();
  std::error_code no_log;
  if (own_console_) std::filesystem::remove(log, no_log);  // nothing of an earlier start is taken for its log
  pid_ = fork();
  if (pid_ == 0) {
    if (!own_console_) {
      // The log's own descriptor closes on exec; its copy on standard error stays open.
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    } else if (console_ == kNoConsole) {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    } else if (dup2(console_, STDOUT_FILENO) < 0 || dup2(console_, STDERR_FILENO) < 0) {
      _exit(126);
    }
    // Ignored signals stay ignored across an exec, whereas handlers would be reset.
    for (const int number : ignored_) sigaction(number, &ignore, nullptr);
    if (pending_signal != 0) {
      // Blocked and pending (sent to the process, as from outside) survive
      // the exec.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, pending_signal);
      // Blocking comes first, or the signal would act on the child before the exec.
      if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || kill(getpid(), pending_signal) != 0) _exit(125);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid_ < 0) return false;
  if (!await_port) return true;
  TcpLink probe;
  // A refused connection costs the 20 ms sleep in Exited, so 500 tries come to about 10 s.
  for (int i = 0; i < 500; ++i) {
    if (probe.Connect(workbench_port_, std::chrono::milliseconds(100))) return true;
    if (Exited(pid_, 1)) {
      pid_ = -1;
      return false;
    }
  }
  // The program still runs and pid_ stays set, so Stop or the destructor can end it.
  return false;
}

void RuntimeProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RuntimeProcess::WaitForExit(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return true;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // An end by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void RuntimeProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 500 tries of 20 ms give the program about 10 s to end in order.
  if (!Exited(pid_, 500)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string RuntimeProcess::Log() const {
  // A log that does not exist reads as an empty string.
  std::ifstream in(dir_ / "stderr.txt");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace wbclient
