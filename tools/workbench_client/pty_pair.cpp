/*
 * Runs socat as a child that links two pseudo-terminals, and plays the device on one of them. The
 * constructor waits for both ends and opens them; ok() tells whether that worked. Send, Receive
 * and Drain use the device end alone, while the other end is merely held open until the destructor
 * closes both and ends socat.
 */
#include "workbench_client/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace wbclient {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

PtyPair::PtyPair(const std::filesystem::path& dir, int number)
    : port_end_(dir / ("com" + std::to_string(number))), device_end_(dir / ("dev" + std::to_string(number))) {
  pid_ = fork();
  if (pid_ == 0) {
    const std::string a = "pty,raw,echo=0,link=" + port_end_.string();
    const std::string b = "pty,raw,echo=0,link=" + device_end_.string();
    execlp("socat", "socat", a.c_str(), b.c_str(), nullptr);
    _exit(127);
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  // socat creates the links some time after the fork, so opening them must wait until both names
  // exist.
  while (Clock::now() < end && !(std::filesystem::exists(port_end_) && std::filesystem::exists(device_end_))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  device_ = open(device_end_.c_str(), O_RDWR | O_NOCTTY);
  keep_ = open(port_end_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  setenv(("KOVSDK_COM" + std::to_string(number)).c_str(), port_end_.c_str(), 1);
}

PtyPair::~PtyPair() {
  if (device_ >= 0) close(device_);
  if (keep_ >= 0) close(keep_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool PtyPair::Send(const std::string& bytes) const {
  return write(device_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string PtyPair::Receive(size_t wanted) const {
  std::string got;
  const auto end = Clock::now() + std::chrono::seconds(10);
  char buffer[256];
  while (got.size() < wanted && Clock::now() < end) {
    pollfd p{device_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    // Asks for no more than is missing, so surplus bytes stay in the terminal for the next call.
    const ssize_t n = read(device_, buffer, std::min(sizeof buffer, wanted - got.size()));
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Returns once the line has been quiet for 50 ms; the reading happens in the loop's condition.
void PtyPair::Drain() const {
  char buffer[256];
  pollfd p{device_, POLLIN, 0};
  while (poll(&p, 1, 50) > 0 && read(device_, buffer, sizeof buffer) > 0) {
  }
}

bool PtyPair::PortFree() const {
  const int fd = open(port_end_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  // The lock decides, not who has the port open: keep_ takes no lock and so does not count as a
  // user. Closing fd gives up the lock taken here.
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

}  // namespace wbclient
