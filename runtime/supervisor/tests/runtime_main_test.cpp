// The runtime main thread as a workbench sees it: a download over loopback
// TCP starts the application, a memory read watches its counter, stop and
// cold start requests run the life cycle, and terminate stops it in order.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "concat.h"
#include "event_client/event_client.h"
#include "events/event_server.h"
#include "foundation/trace_print.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/runtime_config.h"
#include "runtime_main_fixture.h"
#include "vm/program_interrupt.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// DINT n of the running application, read as the workbench reads memory.
std::optional<int32_t> ReadDint(wbclient::Link& link, uint32_t n) {
  const auto reply = link.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4 * n, 4, 0));
  if (!reply || reply->status != 0 || reply->data.size() != 12 || reply->data[0] != 0) return std::nullopt;
  const uint8_t* v = reply->data.data() + 8;
  return static_cast<int32_t>(v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24);
}

// A counter that can be changed on line: change keys, and room for DINT 6,
// which version 2 adds with the initial value 77.
std::vector<uint8_t> ChangeableCounter(int version, uint32_t key2 = 0x22) {
  using tools::VmAssembler;
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Counter").SetChangeKeys(0x11, key2);
  const uint16_t used = version == 1 ? 5 : 6;
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 8, used, used);
  b.AddInitial32(2, 1);
  if (version == 2) b.AddInitial32(6, 77);
  b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

TEST_F(RuntimeMainTest, DownloadStartsTheApplicationAndTheWorkbenchWatchesAndStopsIt) {
  StartRuntime();
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle) << "nothing stored yet";
  EXPECT_EQ(GetActiveWorkbenchPort(), port_);
  const std::string answer = "disc:" + std::to_string(port_) + ",9000,J8";
  EXPECT_TRUE(WaitFor([&] { return wbclient::Discover(discovery_port_, "disc", std::chrono::milliseconds(50)) == answer; }))
      << "discovery answers on the port the runtime was given";

  ASSERT_EQ(link_.Download(1, "Counter", CounterApp{}.Build(), 300), 0);
  ASSERT_EQ(GetRuntimeState(), kRuntimeRunning) << "the end of a code download cold-starts it";
  const auto first = ReadCounter(link_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > *first + 3; })) << "the counter moves";
  EXPECT_EQ(link_.Status(wbclient::DownloadFrame(2, 1, "Counter", {})), 1)
      << "code cannot be downloaded while an application runs";

  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Counter")), 0);
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
  EXPECT_TRUE(fs::exists(layout_.path() / "j8.hot"));
  EXPECT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Counter")), 1) << "nothing to stop";

  ASSERT_EQ(link_.Status(wbclient::StartFrame(6, false, false, "Counter")), 0);
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
  EXPECT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > 0; }));
  EXPECT_EQ(link_.Status(wbclient::Frame(9, {})), 1) << "an unknown kind";

  link_.Close();
  TerminateRuntime();
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle) << "terminate stops the application first";
}

TEST_F(RuntimeMainTest, TheConnectionCheckNamesTheEventPortActuallyOpen) {
  const uint16_t events = wbclient::FreePort(SOCK_STREAM);
  ASSERT_NE(events, 9000);
  StartRuntime(events);
  const auto check = link_.Extended(wbclient::ConnectionCheckFrame(4, std::nullopt));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->status, 0);
  EXPECT_EQ(check->data, (wbclient::Bytes{static_cast<uint8_t>(events >> 8), static_cast<uint8_t>(events), 0, 0, 0, 0}));
  wbclient::TcpLink event_link;
  EXPECT_TRUE(event_link.Connect(events)) << "an event client finds the server there";
}

TEST_F(RuntimeMainTest, ADataPieceThatDoesNotMatchItsLengthIsRefusedAndNothingStored) {
  StartRuntime();
  ASSERT_EQ(link_.Status(wbclient::DownloadFrame(2, 1, "Counter", {})), 0);
  wbclient::Bytes lying = wbclient::DownloadFrame(3, 1, "Counter", {0xAA, 0xBB});
  lying[9] = 100;  // declares 100 bytes, carries 2
  EXPECT_EQ(link_.Status(lying), 1);
  wbclient::Bytes short_length = wbclient::DownloadFrame(3, 1, "Counter", {0xAA, 0xBB});
  short_length[9] = 1;  // declares 1 byte, carries 2
  EXPECT_EQ(link_.Status(short_length), 1);
  EXPECT_EQ(link_.Status(wbclient::DownloadFrame(4, 1, "Counter", {})), 1) << "nothing was received";
  EXPECT_FALSE(fs::exists(layout_.path() / "j8.cod"));
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
}

// Trace texts the runtime wrote, from whichever thread.
struct TraceLog {
  static inline std::mutex lock;
  static inline std::string text;
  static void Capture(const char* line) {
    std::lock_guard<std::mutex> hold(lock);
    text += line;
  }
  static std::string Take() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(text, std::string());
  }
};

// A counter image refused by one check of the build.
std::vector<uint8_t> RefusedImage(const std::function<void(tools::CodeImageBuilder&)>& spoil) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Refused").SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 4, 2, 0);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  spoil(b);
  return b.Build();
}

// The end of a download answers what a cold start of the same image answers,
// and a refused image leaves the stored one in place.
TEST_F(RuntimeMainTest, TheEndOfADownloadAnswersTheStatusOfAColdStartOfItsImage) {
  using tools::ValueTable;
  std::vector<uint8_t> damaged = CounterApp{}.Build();
  damaged[damaged.size() / 2] ^= 0x5A;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint16_t status;
  } cases[] = {
      {"8-bit table", RefusedImage([](auto& b) { b.SetSizing(ValueTable::k8Bit, 4, 5, 0); }), 9},
      {"16-bit table", RefusedImage([](auto& b) { b.SetSizing(ValueTable::k16Bit, 4, 5, 0); }), 10},
      {"32-bit table", RefusedImage([](auto& b) { b.SetSizing(ValueTable::k32Bit, 4, 5, 0); }), 11},
      {"64-bit table", RefusedImage([](auto& b) { b.SetSizing(ValueTable::k64Bit, 4, 5, 0); }), 19},
      {"TIME table", RefusedImage([](auto& b) { b.SetSizing(ValueTable::kTime, 4, 4, 0); }), 13},
      {"STRING table", RefusedImage([](auto& b) { b.SetSizing(ValueTable::kString, 4, 5, 0); }), 20},
      {"pointer table", RefusedImage([](auto& b) { b.SetPointerSizing(2, 3); }), 34},
      {"program lists",
       RefusedImage([](auto& b) {
         for (int i = 0; i < 8; ++i) b.AddProgramList(testing_support::Concat("L", std::to_string(i)), {});
       }),
       36},
      {"damaged", damaged, 1},
  };
  SetTraceOutput(&TraceLog::Capture);
  StartRuntime();
  // Served only once the runtime's own start (of nothing stored) is over.
  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Refused")), 1) << "nothing to stop";
  const std::vector<uint8_t> stored = CounterApp{}.Build();
  const fs::path cod = layout_.path() / "j8.cod";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(cod, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    TraceLog::Take();
    EXPECT_EQ(link_.Download(1, "Refused", c.image, 100), c.status);
    EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
    const std::string traced = TraceLog::Take();
    EXPECT_EQ(traced.find("Invalid code (bad CRC)") != std::string::npos, c.status == 1) << traced;
    std::ifstream in(cod, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), stored) << "the stored code stays";

    std::ofstream(cod, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
    EXPECT_EQ(link_.Status(wbclient::StartFrame(6, false, false, "Refused")), c.status) << "a cold start of it";
  }
  // No data at all: nothing to start, and nothing damaged to trace.
  TraceLog::Take();
  ASSERT_EQ(link_.Status(wbclient::DownloadFrame(2, 1, "Empty", {})), 0);
  EXPECT_EQ(link_.Status(wbclient::DownloadFrame(4, 1, "Empty", {})), 1);
  EXPECT_EQ(TraceLog::Take().find("Invalid code (bad CRC)"), std::string::npos);
  // The system's text for every image the check refuses, then why: a byte
  // is too short to be code, not damaged.
  EXPECT_EQ(link_.Download(1, "Short", {0x4A}, 100), 1);
  EXPECT_EQ(TraceLog::Take(), "Invalid code (bad CRC)Downloaded code refused: 1 byte, too short for a code image\n");
  EXPECT_EQ(link_.Download(1, "Damaged", damaged, 100), 1);
  EXPECT_EQ(TraceLog::Take(), "Invalid code (bad CRC)Downloaded code refused: CRC mismatch\n");
}

TEST_F(RuntimeMainTest, StoredApplicationStartsWithTheRuntimeAndOperatorButtonsWork) {
  StoreApplication(CounterApp{});
  StartRuntime();
  ASSERT_TRUE(WaitFor([] { return GetRuntimeState() == kRuntimeRunning; }));
  const uint32_t changes = GetApplicationChanges();
  StopRunningApplication();
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
  StartStoredApplication();
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
  // Back in the same state: a reader that polls sees the stop and the start
  // by the count alone.
  const uint32_t restarted = GetApplicationChanges();
  EXPECT_NE(restarted, changes);
  StartStoredApplication();  // already running: nothing happens
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
  EXPECT_EQ(GetApplicationChanges(), restarted);
}


// The operator's buttons run on their own thread while the workbench reads
// memory: no read may meet a VMDB that a stop frees, and the cycle count is
// read where no cycle writes it (ThreadSanitizer watches this in CI).
TEST_F(RuntimeMainTest, OperatorButtonsAndWorkbenchReadsDoNotRace) {
  StoreApplication(CounterApp{});
  StartRuntime();
  ASSERT_TRUE(WaitFor([] { return GetRuntimeState() == kRuntimeRunning; }));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread workbench([&] {
    while (!done.load()) {
      if (ReadCounter(link_).has_value()) ++reads;
      GetApplicationCycles();
    }
  });
  for (int i = 0; i < 20; ++i) {
    StopRunningApplication();
    StartStoredApplication();
  }
  // The buttons may all be pressed before a read gets through; the last
  // start leaves the application running, so reads succeed from there on.
  EXPECT_TRUE(WaitFor([&] { return reads.load() > 0; }));
  done = true;
  workbench.join();
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
}

// The attack of a request without a log-on that queues "JMP -4": the cycle
// runs on and on. The workbench, discovery and the event server keep
// answering, no wait on the cycle lasting longer than the VMDB lock's wait
// (3000 ms of the stepped clock, passed at once here), and a stop ends it
// once it has let the program loop that long.
class EndlessQueuedProgramTest : public RuntimeMainTest {
 protected:
  void SetUp() override {
    RuntimeMainTest::SetUp();
    SetCycleClock(&clock_);
  }
  void TearDown() override {
    RuntimeMainTest::TearDown();
    SetCycleClock(nullptr);
  }
  SteppedClock clock_;
};

// Moves a stepped clock on while it lives and a stop waits for the cycle to
// end, until the stop has seen the programs loop for the VMDB lock's wait and
// interrupted them; not before, nor after, when the rest of the stop would
// count it against the stop's own limit however fast the machine. In steps of
// a thirtieth of that wait every 20 ms, so that a stop that a busy machine
// lets poll only now and then, or a cycle thread it lets run only now and
// then, still sees the loop's limit pass well before the stop's own give-up
// (70 steps later): moved on by whole waits, one late poll found both passed
// at once.
class MovingClock {
 public:
  explicit MovingClock(SteppedClock& clock)
      : mover_([this, &clock] {
          while (!done_.load()) {
            if (Runtime().app_run_state.load() == kAppStopRequested && !ProgramInterruptRaised()) {
              clock.Advance(int64_t{kVmdbLockWaitMs} / 30 * SteppedClock::kMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~MovingClock() {
    done_.store(true);
    mover_.join();
  }
  MovingClock(const MovingClock&) = delete;
  MovingClock& operator=(const MovingClock&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread mover_;  // last: started once done_ exists
};

TEST_F(EndlessQueuedProgramTest, WorkbenchDiscoveryAndEventsKeepAnsweringAndAStopEndsIt) {
  StartRuntime();
  ASSERT_EQ(link_.Download(1, "Counter", CounterApp{}.Build(), 300), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > 0; }));
  evclient::Link events;
  ASSERT_TRUE(events.Connect(EventServerLocalPort(Runtime().event_server)));
  ASSERT_TRUE(events.Receive().has_value()) << "the server's first frame";
  ASSERT_TRUE(events.Request(evclient::RequestOptions().Mask(evclient::kMaskTraces)));

  const auto queued = link_.Extended(wbclient::ExtendedFrame(7, 3, {0x00, 0x43, 0xFF, 0xFC}));
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->status, 0) << "accepted";
  ASSERT_TRUE(WaitFor([&] {
    if (CycleOverdue()) return true;
    clock_.Advance(int64_t{kVmdbLockWaitMs} * SteppedClock::kMs);
    return false;
  })) << "the cycle runs on";

  EXPECT_EQ(link_.Status(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0)), 1)
      << "a request on the VMDB is refused at once, not after another wait";
  const std::string answer = "disc:" + std::to_string(port_) + ",9000,J8";
  EXPECT_EQ(wbclient::Discover(discovery_port_, "disc", std::chrono::milliseconds(1000)), answer);
  TracePrint("while the cycle runs on\n");
  const auto items = evclient::Collect(events, evclient::RequestOptions().Mask(evclient::kMaskTraces),
                                       [](const std::vector<evclient::Item>& got) {
                                         return evclient::HasText(got, 8, 1, "while the cycle runs on\n");
                                       });
  EXPECT_TRUE(evclient::HasText(items, 8, 1, "while the cycle runs on\n")) << "the event server is served";

  {
    // However long the stop takes of the time, its answer is what counts.
    const MovingClock moving(clock_);
    const auto stopped = link_.Request(wbclient::StartFrame(5, false, false, "Counter"), std::chrono::seconds(60));
    ASSERT_TRUE(stopped.has_value()) << "the stop answers";
    EXPECT_EQ(wbclient::StatusOf(*stopped), 0) << "the stop ends the program";
  }
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
  const auto ended = evclient::Collect(events, evclient::RequestOptions().Mask(evclient::kMaskTraces),
                                       [](const std::vector<evclient::Item>& got) {
                                         for (const auto& item : got) {
                                           if (item.Text().rfind("Program 0 ended at position 0:", 0) == 0) return true;
                                         }
                                         return false;
                                       });
  EXPECT_FALSE(ended.empty()) << "the end of the queued program is traced";
  EXPECT_EQ(link_.Status(wbclient::StartFrame(6, false, false, "Counter")), 0) << "the workbench starts it again";
  EXPECT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > 0; }));
  EXPECT_EQ(wbclient::Discover(discovery_port_, "disc", std::chrono::milliseconds(1000)), answer);
}

TEST_F(RuntimeMainTest, WarmStartAndOnlineChangeKeepTheCounter) {
  StartRuntime();
  ASSERT_EQ(link_.Download(1, "Counter", ChangeableCounter(1), 300), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadDint(link_, 1).value_or(0) >= 5; }));

  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Counter")), 0);
  ASSERT_EQ(link_.Status(wbclient::StartFrame(7, false, false, "Counter")), 0);
  EXPECT_GE(ReadDint(link_, 1).value_or(0), 5) << "the warm start keeps the counter";

  // Refused (another second change key): the old application goes on.
  ASSERT_EQ(link_.Download(3, "Counter", ChangeableCounter(2, 0x23), 300), 0);
  EXPECT_EQ(link_.Status(wbclient::StartFrame(8, false, false, "Counter")), 27);
  const int32_t running = ReadDint(link_, 1).value_or(0);
  EXPECT_TRUE(WaitFor([&] { return ReadDint(link_, 1).value_or(0) > running + 3; }));
  EXPECT_EQ(ReadDint(link_, 6), 0);

  ASSERT_EQ(link_.Download(3, "Counter", ChangeableCounter(2), 300), 0);
  const int32_t before = ReadDint(link_, 1).value_or(0);
  ASSERT_EQ(link_.Status(wbclient::StartFrame(8, false, false, "Counter")), 0);
  EXPECT_GE(ReadDint(link_, 1).value_or(0), before) << "old values kept";
  EXPECT_EQ(ReadDint(link_, 6), 77) << "new variables initialised";
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// True when a socket of this process listens on the TCP port.
bool ProcessListensOn(uint16_t port) {
  std::set<std::string> own;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) own.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const uint16_t local_port = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    if (state == "0A" && local_port == port && own.count(inode) != 0) return true;
  }
  return false;
}

TEST_F(RuntimeMainTest, StandardModeKeepsTheRedundancyLayerOut) {
  StoreApplication(CounterApp{});
  StartRuntime();
  ASSERT_TRUE(WaitFor([] { return GetRuntimeState() == kRuntimeRunning; }));
  EXPECT_EQ(Redundancy(), nullptr);
  EXPECT_EQ(GetRuntimeMode(), 0u);
  EXPECT_FALSE(IsPartnerConnected());
  EXPECT_FALSE(IsAliveLinkUp());
  EXPECT_FALSE(SwitchToPassiveOnRequest());
  EXPECT_TRUE(ProcessListensOn(port_)) << "the check sees the workbench port";
  EXPECT_FALSE(ProcessListensOn(9001)) << "no redundancy server";
  const wbclient::Bytes query{'j', '8', 'r', 'e', 'd', '?', 0};
  EXPECT_EQ(link_.Status(wbclient::Frame(128, query)), 1) << "no redundancy query is answered";
}

// A layer that records where the supervisor calls it.
struct RecordingLayer {
  static inline std::mutex lock;
  static inline std::vector<std::string> calls;
  static inline std::atomic<bool> standby{false};
  static inline std::atomic<int> cycle_starts{0}, cycle_ends{0};
  static void Note(const char* call) {
    std::lock_guard<std::mutex> hold(lock);
    if (calls.empty() || calls.back() != call) calls.emplace_back(call);
  }
  static std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  static constexpr RedundancyLayer kLayer{
      [] { Note("open"); },
      [] { Note("start"); },
      [] { Note("main_turn"); },
      [] { return false; },
      [] { Note("code_changed"); },
      [](BlockManager*) { Note("code_snapshot"); },
      [] { Note("code_released"); },
      [](bool running) { Note(running ? "running" : "stopped"); },
      [](Vmdb*) { Note("cycle_thread_start"); },
      [](Vmdb*) {
        ++cycle_starts;
        return true;
      },
      [] { ++cycle_ends; },
      [] { Note("close_alive"); },
      [] { Note("close"); },
      [] { return standby.load(); },
      [] { return true; },
      [] { return false; },
      [] { return false; },
      [] { return false; },
      [](CommServer*, int, int) { return false; },
      [] { return false; },
      [](CommServer*, const ReadyWait*) { return false; },
  };
};

TEST_F(RuntimeMainTest, AnInstalledLayerIsCalledAtEveryHookAndAPassiveUnitRunsNothing) {
  RecordingLayer::calls.clear();
  RecordingLayer::cycle_starts = 0;
  RecordingLayer::cycle_ends = 0;
  InstallRedundancyLayer(&RecordingLayer::kLayer);
  StoreApplication(CounterApp{});
  StartRuntime();
  ASSERT_TRUE(WaitFor([] {
    const auto calls = RecordingLayer::Calls();
    return std::find(calls.begin(), calls.end(), "main_turn") != calls.end();
  }));
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle) << "the layer, not the supervisor, starts the stored application";
  Runtime().runtime_mode = 1;
  EXPECT_EQ(GetRuntimeState(), kRuntimeActiveIdle);

  RecordingLayer::standby = true;
  EXPECT_EQ(GetRuntimeState(), kRuntimePassiveFollowing);
  EXPECT_EQ(ColdStartStored(), 1) << "a passive unit runs no application of its own";
  RecordingLayer::standby = false;
  ASSERT_EQ(ColdStartStored(), 0);
  EXPECT_EQ(GetRuntimeState(), kRuntimeActiveRunning);
  EXPECT_TRUE(WaitFor([] { return RecordingLayer::cycle_ends.load() > 2; }));
  EXPECT_GE(RecordingLayer::cycle_starts.load(), RecordingLayer::cycle_ends.load());
  ASSERT_EQ(StopApplication(), 0);

  link_.Close();
  TerminateRuntime();
  InstallRedundancyLayer(nullptr);
  Runtime().runtime_mode = 0;
  // The main thread's turns fall between the others, and the cycle thread's
  // first call races the start's own: compare without the turns, that pair sorted.
  std::vector<std::string> calls = RecordingLayer::Calls();
  std::erase(calls, "main_turn");
  ASSERT_GE(calls.size(), 6u);
  std::sort(calls.begin() + 4, calls.begin() + 6);
  // A reload releases the code block first, whether one is held or not.
  const std::vector<std::string> expected = {"open",          "start",   "code_released", "code_snapshot",
                                             "cycle_thread_start", "running", "stopped", "code_released",
                                             "close_alive",   "stopped", "close"};
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace velmora
