#pragma once
// A port number of the test's own, for a server opened later: the runtime in a
// child process, a listener of the code under test, or a port a test wants
// refused.
//
// A number from a bind to port 0 that the test lets go is the kernel's again
// at once: any process's next outgoing connection or unbound datagram socket
// may take it as its local port, and so may the next bind to port 0, so the
// server's open can fail with "Address already in use" however carefully the
// test waits. So these numbers come from outside the kernel's ephemeral range
// (ip_local_port_range), which nothing takes unasked, in blocks of numbers
// that one process claims among every process choosing ports this way (an
// abstract socket name, held until the process ends however it ends), and
// each number is checked free when handed out: a bind without address reuse
// fails on a listener, a bound socket, or a connection lingering in TIME_WAIT.
// A number is handed out once per process. tools/telegram_app's script
// claims its numbers in the same way.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace velmora::testing_support {

namespace own_port {

constexpr int kFirstPort = 20000;  // the numbers below are left to services with fixed ports
constexpr int kBlockSize = 32;
constexpr int kBlocks = (65536 - kFirstPort) / kBlockSize;

struct PortRange {
  int low = 32768;
  int high = 60999;
};

inline PortRange ReadEphemeralRange() {
  PortRange range;
  if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(file, "%d %d", &range.low, &range.high) != 2) range = PortRange{};
    std::fclose(file);
  }
  return range;
}

inline bool InEphemeralRange(int first, int last) {
  static const PortRange range = ReadEphemeralRange();
  return last >= range.low && first <= range.high;
}

// The claim's socket stays open (and the block ours) until the process ends.
inline bool ClaimBlock(int block) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "velmora-test-ports-%d", block);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
  if (bind(fd, reinterpret_cast<sockaddr*>(&name), size) == 0) return true;
  close(fd);
  return false;
}

inline bool Free(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;  // every address: a listener on any one of them counts
  at.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  close(fd);
  return free;
}

}  // namespace own_port

// `type` is SOCK_STREAM or SOCK_DGRAM; 0 when no number is left.
inline uint16_t OwnPort(int type) {
  using namespace own_port;
  static std::mutex mutex;
  static std::minstd_rand random(std::random_device{}());
  static int block = -1;
  static int next = kBlockSize;
  std::lock_guard<std::mutex> lock(mutex);
  // A block whose numbers are all taken by others leads to the next one, a
  // bounded number of times.
  for (int blocks_taken = 0; blocks_taken <= kBlocks;) {
    if (next == kBlockSize) {
      // A random first try: a block a process just left may still have
      // connections lingering on its numbers.
      const int start = static_cast<int>(random() % kBlocks);
      block = -1;
      for (int i = 0; i < kBlocks && block < 0; ++i) {
        const int candidate = (start + i) % kBlocks;
        const int first = kFirstPort + candidate * kBlockSize;
        if (!InEphemeralRange(first, first + kBlockSize - 1) && ClaimBlock(candidate)) block = candidate;
      }
      if (block < 0) return 0;
      next = 0;
      ++blocks_taken;
    }
    const auto port = static_cast<uint16_t>(kFirstPort + block * kBlockSize + next++);
    if (Free(type, port)) return port;
  }
  return 0;
}

}  // namespace velmora::testing_support
