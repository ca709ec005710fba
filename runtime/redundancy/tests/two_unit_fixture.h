#pragma once
// The two-unit fixture: two runs of the real program with the redundancy
// layer switched on by its test switch, in network namespaces joined by a
// veth pair (A owns the configured LAN 1 address, B the one after it), with a
// serial cable of the tests' own (tools/serial_relay) as the serial alive link
// on COM5, and the ways a test starts
// the units, reads their logs and asks their applications and servers.
// Shared by the two-unit test files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "missing_tool.h"
#include "shell_command.h"
#include "supervisor/runtime_config.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/child_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wbclient::Bytes;

// A setup command (ip, nice, kill): true when it succeeded; what it says is
// read and dropped.
inline bool Shell(const std::string& command) { return testing_support::Shell(command + " 2>&1").status == 0; }

// The units run niced, each in a network namespace of its own: their waits
// are bounded more generously, and polled less often, than in-process ones.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  return testing_support::WaitFor(done, bound, 20ms);
}

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last cycle count the program printed, 0 when none yet.
inline uint64_t LastCycles(const std::string& log) {
  static const std::regex line("running [^,]*, ([0-9]+) cycles");
  uint64_t last = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    last = std::stoull((*it)[1]);
  }
  return last;
}

// Variables: DINT 1 counts the cycles (DINT 2 is its step). GETACTIVERTSTAT
// writes valid, partner link up, partner running to 8-bit 1 to 3, the send
// time-outs to DINT 3, just switched to 8-bit 4 and the swap time to TIME 1;
// GETACTIVEEXSTAT the runtime mode and the active link to 16-bit 1 and 2 and
// the two LANs' links to 8-bit 5 and 6.
inline std::vector<uint8_t> Counter(const std::string& name) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName(name).SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::k8Bit, 8, 7, 0).SetSizing(tools::ValueTable::k16Bit, 4, 3, 0);
  b.SetSizing(tools::ValueTable::k32Bit, 6, 5, 0).SetSizing(tools::ValueTable::kTime, 2, 1, 0);
  b.AddInitial32(2, 1);
  b.AddFbClass(1, 1, "GETACTIVERTSTAT").AddFbClass(2, 1, "GETACTIVEEXSTAT");
  b.AddFbInstance(1, 1).AddFbInstance(2, 2).SetFbInstanceIndexes(2, 2);
  tools::VmAssembler main;
  main.Op("ADD.DINT", {1, 1, 2});
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 2, 3, 3, 4, 1}});
  main.Op("CALLFB", {2, std::vector<int64_t>{1, 2, 5, 6}});
  b.AddProgram(main.Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

// What the application's blocks show, and its counter.
struct Status {
  uint8_t valid, link_up, partner_running, just_switched, lan1_up, lan2_up;
  uint16_t mode, active_link;
  int32_t counter;
  uint32_t send_timeouts, swap_ms;
};

// Runs `work` on a thread of its own inside the network namespace, so the
// sockets it opens are the namespace's.
template <class T>
std::optional<T> InNamespace(const std::string& ns, const std::function<std::optional<T>()>& work) {
  std::optional<T> result;
  std::thread([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) result = work();
    if (fd >= 0) close(fd);
  }).join();
  return result;
}

// A workbench on the unit's workbench port (the default, in its namespace).
template <class T>
std::optional<T> AtWorkbench(const std::string& ns, const std::function<std::optional<T>(wbclient::TcpLink&)>& work) {
  return InNamespace<T>(ns, [&]() -> std::optional<T> {
    wbclient::TcpLink link;
    if (!link.Connect(kDefaultWorkbenchPort)) return std::nullopt;
    return work(link);
  });
}

inline std::optional<Bytes> ReadMemory(wbclient::TcpLink& link, int table, uint32_t offset, uint16_t length) {
  const auto reply = link.Extended(wbclient::MemoryReadFrame(1, static_cast<uint8_t>(table), offset, length, 0));
  if (!reply || reply->status != 0 || reply->data.size() != 8u + length || reply->data[0] != 0) return std::nullopt;
  return Bytes(reply->data.begin() + 8, reply->data.end());
}

inline uint32_t Le(const Bytes& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

inline std::optional<Status> ReadStatus(const std::string& ns) {
  return AtWorkbench<Status>(ns, [](wbclient::TcpLink& link) -> std::optional<Status> {
    const auto bytes = ReadMemory(link, kTable8Bit, 1, 6);
    const auto words = ReadMemory(link, kTable16Bit, 2, 4);
    const auto dints = ReadMemory(link, kTable32Bit, 4, 12);
    const auto times = ReadMemory(link, kTableTime, 4, 4);
    if (!bytes || !words || !dints || !times) return std::nullopt;
    const Bytes& b = *bytes;
    return Status{b[0], b[1], b[2], b[3], b[4], b[5], static_cast<uint16_t>(Le(*words, 0, 2)),
                  static_cast<uint16_t>(Le(*words, 2, 2)), static_cast<int32_t>(Le(*dints, 0, 4)),
                  Le(*dints, 8, 4), Le(*times, 0, 4)};
  });
}

// The redundancy query as a workbench sends it: kind 128, the text and its NUL.
inline std::optional<std::string> Query(const std::string& ns, const std::string& text) {
  return AtWorkbench<std::string>(ns, [&](wbclient::TcpLink& link) -> std::optional<std::string> {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    const auto reply = link.Request(wbclient::Frame(128, data));
    if (!reply || reply->kind != 128) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(reply->body.data()), strnlen(
        reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  });
}

inline std::string CrcText(const std::vector<uint8_t>& code) {
  char text[16];
  const size_t n = code.size();
  std::snprintf(text, sizeof text, "%08X",
                static_cast<unsigned>(code[n - 4] | code[n - 3] << 8 | code[n - 2] << 16 | code[n - 1] << 24));
  return text;
}

// On the controller the alive links' threads run above every ordinary
// program; on a busy test machine a unit (or the cable between them) at
// normal priority can be held up for longer than the 100 ms a partner waits
// for the next alive frame, and the partner would then be taken for dead.
// The units and the cable therefore run niced up.
constexpr const char* kUnitNice = "-10";

class TwoUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(getpid() % 100000);
    ns_a_ = "velmA" + id;
    ns_b_ = "velmB" + id;
    va_ = "va" + id;
    vb_ = "vb" + id;
    if (access("/usr/bin/nice", X_OK) != 0) SKIP_FOR_MISSING_TOOL() << "/usr/bin/nice missing";
    if (geteuid() != 0 || !Shell("ip netns add " + ns_a_)) {
      SKIP_FOR_MISSING_TOOL() << "needs root and network namespaces (ip netns)";
    }
    made_ = true;
    ASSERT_TRUE(Shell("ip netns add " + ns_b_));
    ASSERT_TRUE(Shell("ip link add " + va_ + " type veth peer name " + vb_));
    ASSERT_TRUE(Shell("ip link set " + va_ + " netns " + ns_a_) && Shell("ip link set " + vb_ + " netns " + ns_b_));
    ASSERT_TRUE(Shell("ip -n " + ns_a_ + " addr add 10.213.1.1/24 dev " + va_) &&
                Shell("ip -n " + ns_b_ + " addr add 10.213.1.2/24 dev " + vb_));
    for (const auto& [ns, dev] : {std::pair{ns_a_, va_}, std::pair{ns_b_, vb_}}) {
      ASSERT_TRUE(Shell("ip -n " + ns + " link set " + dev + " up") && Shell("ip -n " + ns + " link set lo up"));
    }
    // The units' files in memory where the machine offers it: a stop or a
    // download relayed through the gateway must answer within its relay
    // time-out of 500 ms, and a flush to a disk that other builds keep busy
    // can take longer than that.
    const fs::path memory = "/dev/shm";
    root_ = (fs::is_directory(memory) ? memory : fs::temp_directory_path()) / ("two_units_" + id);
    fs::remove_all(root_);
    // The units' windows register here, closed to everyone else, not where
    // the machine's other runtimes (and whatever looks for them) are.
    fs::create_directories(root_ / "windows");
    ASSERT_EQ(chmod((root_ / "windows").c_str(), 0700), 0);
    for (const char* unit : {"a", "b"}) {
      fs::create_directories(root_ / unit);
      RuntimeConfig config = DefaultRuntimeConfig();
      inet_aton("10.213.1.1", reinterpret_cast<in_addr*>(&config.lan1_address));
      inet_aton("255.255.255.0", reinterpret_cast<in_addr*>(&config.lan1_mask));
      inet_aton("10.213.2.1", reinterpret_cast<in_addr*>(&config.lan2_address));
      inet_aton("255.255.255.0", reinterpret_cast<in_addr*>(&config.lan2_mask));
      std::ofstream(root_ / unit / "Config.bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(&config), sizeof config);
    }
    const std::vector<uint8_t> code = Counter("Counter");
    std::ofstream(root_ / "a" / "j8.cod", std::ios::binary)
        .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    // The serial cable carries the alive frames: niced up as the units are.
    cable_ = std::make_unique<wbclient::ChildProcess>(
        std::vector<std::string>{"/usr/bin/nice", "-n", kUnitNice, VELMORA_SERIAL_RELAY,
                                 (root_ / "a" / "com5").string(), (root_ / "b" / "com5").string()},
        (root_ / "cable.txt").string());
    ASSERT_EQ(cable_->ReadLine(20s), "ready") << ReadAll(root_ / "cable.txt");
  }
  void TearDown() override {
    unit_b_.reset();
    unit_a_.reset();
    cable_.reset();
    if (made_) {
      Shell("ip netns delete " + ns_a_);
      Shell("ip netns delete " + ns_b_);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::unique_ptr<wbclient::ChildProcess> StartUnit(const std::string& ns, const char* unit, const char* mode) {
    const fs::path dir = root_ / unit;
    return std::make_unique<wbclient::ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "KOVSDK_COM5=" + (dir / "com5").string(),
                                 "VELMORA_WINDOW_REGISTRY=" + (root_ / "windows").string(), "nice", "-n", kUnitNice, "ip",
                                 "netns", "exec", ns, VELMORA_PROGRAM, "--dir", dir.string(), "--headless",
                                 "--redundancy-test", mode},
        (dir / "log.txt").string());
  }
  std::string Log(const char* unit) { return ReadAll(root_ / unit / "log.txt"); }
  std::string Logs() { return "A:\n" + Log("a") + "B:\n" + Log("b"); }
  bool Logged(const char* unit, const std::string& text) { return Log(unit).find(text) != std::string::npos; }
  // `text` comes after the last `before` in the unit's log.
  bool LoggedAfter(const char* unit, const std::string& before, const std::string& text) {
    const std::string log = Log(unit);
    const size_t at = log.rfind(before);
    return at != std::string::npos && log.find(text, at) != std::string::npos;
  }
  std::optional<int32_t> CounterOf(const std::string& ns) {
    const auto s = ReadStatus(ns);
    return s ? std::optional<int32_t>(s->counter) : std::nullopt;
  }

  // The configured LAN 1 address goes to the unit that has become active, and
  // the one after it to its partner, as the units' address management does.
  bool MoveConfiguredAddressTo(const std::string& active_ns, const std::string& active_dev,
                               const std::string& passive_ns, const std::string& passive_dev) {
    return Shell("ip -n " + active_ns + " addr del 10.213.1.2/24 dev " + active_dev) &&
           Shell("ip -n " + passive_ns + " addr del 10.213.1.1/24 dev " + passive_dev) &&
           Shell("ip -n " + passive_ns + " addr add 10.213.1.2/24 dev " + passive_dev) &&
           Shell("ip -n " + active_ns + " addr add 10.213.1.1/24 dev " + active_dev);
  }
  // The processes in a unit's namespace: the unit's runtime alone.
  std::vector<pid_t> PidsIn(const std::string& ns) {
    std::vector<pid_t> pids;
    FILE* list = popen(("ip netns pids " + ns + " 2>/dev/null").c_str(), "r");
    if (list == nullptr) return pids;
    for (int pid = 0; std::fscanf(list, "%d", &pid) == 1;) pids.push_back(pid);
    pclose(list);
    return pids;
  }
  // Both units running: A active, B following it with a prepared copy that
  // has taken A's data for a while.
  void BothRunning() {
    unit_a_ = StartUnit(ns_a_, "a", "main");
    ASSERT_TRUE(WaitFor([&] { return Logged("a", "START AS ACTIVE MODE") && LastCycles(Log("a")) > 0; }))
        << Log("a");
    unit_b_ = StartUnit(ns_b_, "b", "backup");
    std::optional<Status> a;
    ASSERT_TRUE(WaitFor([&] { return (a = ReadStatus(ns_a_)).has_value() && a->partner_running == 1; })) << Logs();
    // B's console writes its lines on a thread of its own, a moment after A saw B's copy.
    ASSERT_TRUE(WaitFor([&] { return Logged("b", "C> Master is running an application!"); })) << Log("b");
    ASSERT_TRUE(WaitFor([&] { return CounterOf(ns_a_).value_or(0) > a->counter + 50; })) << Log("a");
  }
  // BothRunning, and a switch asked of A that B has answered by taking over.
  void SwitchAToB() {
    ASSERT_NO_FATAL_FAILURE(BothRunning());
    a_count_ = CounterOf(ns_a_);
    ASSERT_TRUE(a_count_.has_value());
    ASSERT_EQ(Query(ns_a_, "j8red:PASSIVE"), "j8red=C") << Log("a");
    ASSERT_TRUE(WaitFor([&] { return Logged("b", "Hot restart after redundant partner failure."); })) << Logs();
  }
  size_t Count(const char* unit, const std::string& text) {
    const std::string log = Log(unit);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  std::string ns_a_, ns_b_, va_, vb_;
  std::optional<int32_t> a_count_;  // A's counter shortly before the switch
  bool made_ = false;
  fs::path root_;
  std::unique_ptr<wbclient::ChildProcess> cable_, unit_a_, unit_b_;
};

// Two units joined on both LANs and the serial cable, as on the controller,
// and the faults a test makes of them: a unit held up, a LAN or the cable
// cut, the configured addresses moved to the unit that has become active.
class TwoLanUnitTest : public TwoUnitTest {
 protected:
  void SetUp() override {
    // Network namespaces need root; a test that cannot run says so by failing.
    ASSERT_EQ(geteuid(), 0u) << "the two-unit tests need root for network namespaces (ip netns)";
    TwoUnitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string id = std::to_string(getpid() % 100000);
    wa_ = "wa" + id;
    wb_ = "wb" + id;
    ASSERT_TRUE(Shell("ip link add " + wa_ + " type veth peer name " + wb_));
    ASSERT_TRUE(Shell("ip link set " + wa_ + " netns " + ns_a_) && Shell("ip link set " + wb_ + " netns " + ns_b_));
    ASSERT_TRUE(Shell("ip -n " + ns_a_ + " addr add 10.213.2.1/24 dev " + wa_) &&
                Shell("ip -n " + ns_b_ + " addr add 10.213.2.2/24 dev " + wb_));
    ASSERT_TRUE(Shell("ip -n " + ns_a_ + " link set " + wa_ + " up") &&
                Shell("ip -n " + ns_b_ + " link set " + wb_ + " up"));
  }

  // B's end of a LAN: 1 is the pair the fixture made, 2 this one's.
  bool SetLanOfB(int lan, bool up) {
    return Shell("ip -n " + ns_b_ + " link set " + (lan == 1 ? vb_ : wb_) + (up ? " up" : " down"));
  }

  // The unit's runtime held up for `pause` and let go again. A thread of the
  // test's own times it at real-time priority, where the system grants one,
  // so that the pause is the one asked for: a shell's sleep started on a busy
  // machine held the unit a few hundred milliseconds longer than asked, past
  // the partner's silence time. False when the unit could not be held, or
  // was held longer than asked by more than kStallSlack.
  static constexpr std::chrono::milliseconds kStallSlack{100};
  bool Stall(const std::string& ns, std::chrono::milliseconds pause) {
    const std::vector<pid_t> pids = PidsIn(ns);
    if (pids.size() != 1) return false;
    const pid_t pid = pids[0];
    bool held = false;
    std::thread timer([&] {
      sched_param urgent{};
      urgent.sched_priority = sched_get_priority_min(SCHED_FIFO);
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &urgent);
      const auto from = std::chrono::steady_clock::now();
      if (kill(pid, SIGSTOP) != 0) return;
      std::this_thread::sleep_until(from + pause);
      const bool resumed = kill(pid, SIGCONT) == 0;
      held = resumed && std::chrono::steady_clock::now() - from < pause + kStallSlack;
    });
    timer.join();
    return held;
  }

  // The serial cable held: nothing crosses it while it is (what was sent
  // meanwhile arrives once it is let go, as after a line that came back).
  bool HoldCable(bool held) { return cable_ != nullptr && kill(cable_->pid(), held ? SIGSTOP : SIGCONT) == 0; }

  // The serial cable cut: what is sent over it while it is cut is lost.
  // True once the cable says the cut (or the repair) holds.
  bool CutCable(bool cut) {
    if (cable_ == nullptr || kill(cable_->pid(), cut ? SIGUSR1 : SIGUSR2) != 0) return false;
    return cable_->ReadLine(5s) == (cut ? "cut" : "restored");
  }

  // A active and running, B following it with a prepared copy on both LANs.
  void StartBFollowingA() {
    unit_a_ = StartUnit(ns_a_, "a", "main");
    ASSERT_TRUE(WaitFor([&] { return Logged("a", "START AS ACTIVE MODE") && LastCycles(Log("a")) > 0; }))
        << Log("a");
    unit_b_ = StartUnit(ns_b_, "b", "backup");
    ASSERT_TRUE(WaitFor([&] {
      const auto a = ReadStatus(ns_a_);
      return a.has_value() && a->partner_running == 1 && a->lan2_up == 1;
    })) << Logs();
  }

  // How often `text` stands in the unit's log from byte `from` on.
  size_t CountFrom(const char* unit, size_t from, const std::string& text) {
    const std::string log = Log(unit);
    size_t n = 0;
    for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  // LAN 2's configured address to the active unit, as MoveConfiguredAddressTo
  // does for LAN 1.
  bool MoveLan2AddressTo(const std::string& active_ns, const std::string& active_dev, const std::string& passive_ns,
                         const std::string& passive_dev) {
    return Shell("ip -n " + active_ns + " addr del 10.213.2.2/24 dev " + active_dev) &&
           Shell("ip -n " + passive_ns + " addr del 10.213.2.1/24 dev " + passive_dev) &&
           Shell("ip -n " + passive_ns + " addr add 10.213.2.2/24 dev " + passive_dev) &&
           Shell("ip -n " + active_ns + " addr add 10.213.2.1/24 dev " + active_dev);
  }

  std::string wa_, wb_;
};

}  // namespace
}  // namespace velmora
