// A real backup beside an active partner that announces its code and then
// sends none of it: the partner's server here is the test's own, in A's
// namespace, on both LANs. The backup asks for the code, waits its follower
// time-out, gives the link up and asks again, for as long as it goes on; all
// that while it must stay nearly idle. A follower pass that went on at once
// while nothing came spun a whole core at the session's urgency.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>

#include "redundancy/redundancy_timings.h"
#include "two_unit_fixture.h"

namespace velmora {
namespace {

// The active partner's server as far as the backup sees it: "{MR}" when a
// link is accepted and to every status and alive message, a CRC answer that
// differs from the backup's code and announces a code of 100000 bytes, and
// nothing at all to the code request.
class AnnouncingPartner {
 public:
  explicit AnnouncingPartner(const std::string& ns) : ns_(ns) {
    thread_ = std::thread([this] { Run(); });
  }
  ~AnnouncingPartner() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listening_.load(); }
  int code_requests() const { return code_requests_.load(); }

 private:
  void Run() {
    const int netns = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || setns(netns, CLONE_NEWNET) != 0) return;
    close(netns);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kRedundancyPort);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, 4) != 0) return;
    listening_ = true;
    std::map<int, std::string> links;
    while (!stop_) {
      std::vector<pollfd> polled{{listener, POLLIN, 0}};
      for (const auto& [fd, in] : links) polled.push_back({fd, POLLIN, 0});
      if (poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (size_t i = 1; i < polled.size(); ++i) {
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int fd = polled[i].fd;
        char buffer[64];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(fd);
          links.erase(fd);
          continue;
        }
        std::string& in = links[fd];
        in.append(buffer, static_cast<size_t>(n));
        for (; in.size() >= 4; in.erase(0, 4)) Answer(fd, in.substr(0, 4));
      }
      if ((polled[0].revents & POLLIN) != 0) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          links[fd] = "";
          Send(fd, "{MR}");
        }
      }
    }
    for (const auto& [fd, in] : links) close(fd);
    close(listener);
  }
  void Answer(int fd, const std::string& message) {
    if (message == "{S2}") {
      ++code_requests_;
    } else if (message == "{S1}") {
      std::string answer = "{M1}";
      for (const uint32_t v : {0x12345678u, 100000u}) {
        for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<char>(v >> shift));
      }
      Send(fd, answer);
    } else {
      Send(fd, "{MR}");
    }
  }
  static void Send(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  const std::string ns_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, listening_{false};
  std::atomic<int> code_requests_{0};
};

// The processor time a process has used so far (user and system), in ticks.
std::optional<uint64_t> CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Fields 3 to 13 (state to cmajflt), then utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return std::nullopt;
  return utime + stime;
}

class TwoUnitStalledTransferTest : public TwoLanUnitTest {};

// Measured over four seconds of code requests that come to nothing. The
// bound leaves room for an instrumented build on a loaded machine; the
// fault it guards against took 96 % of a core.
TEST_F(TwoUnitStalledTransferTest, ABackupWaitingForCodeThatNeverComesStaysNearlyIdle) {
  constexpr double kBusiestShare = 0.5;
  AnnouncingPartner partner(ns_a_);
  ASSERT_TRUE(WaitFor([&] { return partner.listening(); }, 10s));
  unit_b_ = StartUnit(ns_b_, "b", "backup");
  ASSERT_TRUE(WaitFor([&] { return partner.code_requests() >= 2; }, 30s)) << "the backup asks for the code\n" << Log("b");
  const std::vector<pid_t> pids = PidsIn(ns_b_);
  ASSERT_EQ(pids.size(), 1u);
  const auto ticks_before = CpuTicks(pids[0]);
  const int requests_before = partner.code_requests();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const auto ticks_after = CpuTicks(pids[0]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  ASSERT_TRUE(ticks_before.has_value() && ticks_after.has_value());
  const double share = static_cast<double>(*ticks_after - *ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                       seconds;
  const int requests = partner.code_requests() - requests_before;
  std::printf("[plant] the backup waiting for code that never comes: %.1f %% of a core, %d code requests in %.1f s\n",
              100 * share, requests, seconds);
  std::fflush(stdout);
  EXPECT_GE(requests, 2) << "the transfer is given up and asked for again\n" << Log("b");
  EXPECT_LE(share, kBusiestShare) << Log("b");
  EXPECT_FALSE(Logged("b", "ACTIVE MODE")) << Log("b");
}

}  // namespace
}  // namespace velmora
