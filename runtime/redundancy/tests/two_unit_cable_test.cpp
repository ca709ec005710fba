// The two-unit tests' serial cable (tools/serial_relay): it carries bytes
// both ways, loses what is sent while it is cut, carries again once
// restored, and takes its links away when it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "workbench_client/child_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What arrives at `fd` within `bound`, up to `wanted` bytes.
std::string Receive(int fd, size_t wanted, std::chrono::milliseconds bound) {
  std::string got;
  // The deadline is fixed once, so a reply that trickles in over several reads still shares a
  // single `bound`.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (got.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char bytes[64];
    // The cap leaves surplus bytes for the next call: with 12 wanted and 5 held, at most 7 are
    // read.
    const ssize_t n = read(fd, bytes, std::min(sizeof bytes, wanted - got.size()));
    if (n > 0) got.append(bytes, static_cast<size_t>(n));
  }
  return got;
}

bool Send(int fd, const std::string& bytes) {
  // A short write counts as failure too.
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

TEST(TwoUnitCable, CarriesBothWaysAndLosesWhatIsSentWhileCut) {
  const fs::path dir = fs::temp_directory_path() / ("two_unit_cable_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  wbclient::ChildProcess cable({VELMORA_SERIAL_RELAY, (dir / "a").string(), (dir / "b").string()});
  ASSERT_EQ(cable.ReadLine(10s), "ready");
  // O_NOCTTY keeps a terminal from becoming the test's controlling one; O_NONBLOCK makes a full
  // line fail the write instead of hanging the test.
  const int a = open((dir / "a").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  const int b = open((dir / "b").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  ASSERT_TRUE(Send(a, "frame from a"));
  EXPECT_EQ(Receive(b, 12, 5s), "frame from a");
  ASSERT_TRUE(Send(b, "frame from b"));
  EXPECT_EQ(Receive(a, 12, 5s), "frame from b");

  ASSERT_EQ(kill(cable.pid(), SIGUSR1), 0);
  // The signal takes effect asynchronously, so the bytes may be sent only after the cable has
  // reported the cut.
  ASSERT_EQ(cable.ReadLine(5s), "cut");
  ASSERT_TRUE(Send(a, "lost") && Send(b, "lost"));
  EXPECT_EQ(Receive(b, 4, 300ms), "") << "a cut cable carries nothing";
  EXPECT_EQ(Receive(a, 4, 300ms), "");

  ASSERT_EQ(kill(cable.pid(), SIGUSR2), 0);
  ASSERT_EQ(cable.ReadLine(5s), "restored");
  ASSERT_TRUE(Send(a, "found"));
  // Nine is "lost" plus "found": with only 5 bytes arriving, the call waits out its full second,
  // so a late "lost" on either side of "found" would show.
  EXPECT_EQ(Receive(b, 9, 1s), "found") << "what was sent while cut never arrives";

  close(a);
  close(b);
  cable.Stop();
  // is_symlink looks at the link itself, so one left dangling is still noticed.
  EXPECT_FALSE(fs::is_symlink(dir / "a") || fs::is_symlink(dir / "b")) << "the links go with the cable";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora
