// The restart block: ready only when the restart program lies in "FB\", one
// start per rising edge, and the terminate message only to a window of the
// runtime's own process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "block_bench/block_bench.h"
#include "concat.h"
#include "kov/kov_blocks.h"
#include "kov/kov_host.h"
#include "kov/kov_restart.h"
#include "kovsdk/kovsdk_sim.h"
#include "trace_capture.h"

namespace velmora::fb {
namespace {

using testing_support::TraceCapture;
using tools::BlockBench;

// Records starts and posted messages instead of carrying them out. The defaults describe the
// successful case; a test changes just the fields it is about.
class FakeHost final : public KovHost {
 public:
  uint32_t RuntimeMode() override { return 0; }
  bool StartProcess(const std::string& path) override {
    started.push_back(path);
    return start_works;
  }
  // The list is filled even when the call reports failure, so the block passes the "no snapshot"
  // case only by heeding the result, not by finding an empty list.
  bool TakeProcessSnapshot(std::vector<ProcessEntry>* out) override {
    *out = processes;
    return snapshot_works;
  }
  // Matches the second entry of the default process list and the windows of the runtime under
  // test.
  pid_t CurrentProcessId() override { return 42; }
  std::vector<RegisteredWindow> TopLevelWindows() override { return windows; }
  bool PostMessage(const RegisteredWindow& window, uint32_t message) override {
    posted.push_back(window.address + " " + std::to_string(message));
    return true;
  }

  bool start_works = true;
  bool snapshot_works = true;
  // Another runtime with the same name comes first, so a search by name alone would settle on
  // process 7 instead of 42.
  std::vector<ProcessEntry> processes = {{7, "Velmora.exe"}, {42, "Velmora.exe"}};
  // The first window has a fitting title but the wrong process, the second the right process but
  // no fitting title; only the third meets both conditions.
  std::vector<RegisteredWindow> windows = {{7, "Velmora", "other"}, {42, "Tray", "tray"}, {42, "Velmora - Idle", "own"}};
  std::vector<std::string> started;
  std::vector<std::string> posted;
};

class KovRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/kov-restart.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "FB");
    // Has to come before a bench sends the init command: the instance builds its path from the
    // program directory at that moment and keeps it.
    ASSERT_EQ(kovsim_SetProgramDirectory(dir_.c_str()), 1);
    SetKovHost(&host_);
  }
  void TearDown() override {
    SetKovHost(nullptr);
    kovsim_SetProgramDirectory(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Call it before the instance init, which is when the block looks for the file. The content does
  // not matter, since the fake host runs nothing.
  void PlaceRestartProgram() { std::ofstream(dir_ / "FB" / "Fb_Kov_Restart.exe") << "x"; }

  // Runs the block with the enable; the ready output.
  static bool Run(BlockBench& bench, bool enable) {
    bench.SetBool(1, enable);
    bench.Execute({1, 2});
    return bench.Bool(2) != 0;
  }

  std::filesystem::path dir_;
  FakeHost host_;
};

// It starts nothing, and each rising edge says which file it missed.
TEST_F(KovRestart, MissingRestartProgramKeepsReadyZeroStartsNothingAndTracesTheFile) {
  const TraceCapture traces;
  BlockBench bench(KovRtRestart);
  bench.Command(kBlockInstanceInit);
  EXPECT_FALSE(Run(bench, false));
  EXPECT_FALSE(Run(bench, true));
  EXPECT_FALSE(Run(bench, true));
  EXPECT_TRUE(host_.started.empty());
  const std::string said = "KOV_RTRESTART: the restart program " + (dir_ / "FB" / "Fb_Kov_Restart.exe").string() +
                           " is missing; the runtime is not restarted\n";
  EXPECT_EQ(TraceCapture::Take(), said) << "once for the edge, not every cycle";
  // The enable has to fall first; the next 1 is then a new edge and traces the missing file again.
  EXPECT_FALSE(Run(bench, false));
  EXPECT_FALSE(Run(bench, true));
  EXPECT_EQ(TraceCapture::Take(), said);
}

TEST_F(KovRestart, RisingEdgeStartsTheProgramAndPostsToTheRuntimesOwnWindow) {
  PlaceRestartProgram();
  BlockBench bench(KovRtRestart);
  bench.Command(kBlockInstanceInit);
  // Reads the bench's raw instance bytes through the block's own layout.
  const auto& s = *reinterpret_cast<const RestartInstance*>(bench.instance());
  EXPECT_EQ(s.present, 1u);
  // Ready is 1 without any enable, because it reflects that the program was found at init.
  EXPECT_TRUE(Run(bench, false));
  EXPECT_TRUE(Run(bench, true));
  EXPECT_TRUE(Run(bench, true));
  ASSERT_EQ(host_.started.size(), 1u) << "one start per edge";
  EXPECT_EQ(host_.started[0], (dir_ / "FB" / "Fb_Kov_Restart.exe").string());
  // The window's address and the decimal value of the terminate message, posted once although the
  // enable stayed 1 for two cycles.
  EXPECT_EQ(host_.posted, std::vector<std::string>{"own 1027"});

  // A hot restart of the kept instance forgets the enable: the next cycle is an edge.
  bench.Command(kBlockHotRestart);
  EXPECT_TRUE(Run(bench, true));
  EXPECT_EQ(host_.started.size(), 2u);
}

// The program start succeeds in each case, so ready is 1 throughout; what must be absent is the
// message, and the trace says so.
TEST_F(KovRestart, NoMessageWithoutTheRuntimesProcessOrWindow) {
  PlaceRestartProgram();
  struct Case {
    const char* what;
    std::vector<ProcessEntry> processes;
    std::vector<RegisteredWindow> windows;
    bool snapshot_works;
  };
  // In the long title, 26 spaces and the 7 letters make 33 characters. The search reads the first
  // 31, which end in "Velmo", so the word is not found.
  const Case cases[] = {
      {"name differs in letter case", {{42, "velmora.exe"}}, {{42, "Velmora", "own"}}, true},
      {"no snapshot", {{42, "Velmora.exe"}}, {{42, "Velmora", "own"}}, false},
      {"window of another process", {{42, "Velmora.exe"}}, {{7, "Velmora", "other"}}, true},
      {"title word past 31 characters", {{42, "Velmora.exe"}},
       {{42, testing_support::Concat(std::string(26, ' '), "Velmora"), "own"}}, true},
      {"title word in other case", {{42, "Velmora.exe"}}, {{42, "VELMORA", "own"}}, true},
  };
  const TraceCapture traces;
  for (const Case& c : cases) {
    host_.processes = c.processes;
    host_.windows = c.windows;
    host_.snapshot_works = c.snapshot_works;
    host_.posted.clear();
    // A new bench per case starts with previous enable 0, so the single run below is a rising
    // edge.
    BlockBench bench(KovRtRestart);
    bench.Command(kBlockInstanceInit);
    EXPECT_TRUE(Run(bench, true)) << c.what << ": the program was started";
    EXPECT_TRUE(host_.posted.empty()) << c.what;
    EXPECT_EQ(TraceCapture::Take(),
              "KOV_RTRESTART: no window of this runtime to ask to end; the restart program waits until it ends\n")
        << c.what;
  }
}

TEST_F(KovRestart, FailedStartLeavesReadyZeroForThatCycle) {
  PlaceRestartProgram();
  host_.start_works = false;
  const TraceCapture traces;
  BlockBench bench(KovRtRestart);
  bench.Command(kBlockInstanceInit);
  EXPECT_FALSE(Run(bench, true));
  EXPECT_EQ(TraceCapture::Take(), "KOV_RTRESTART: the restart program " +
                                      (dir_ / "FB" / "Fb_Kov_Restart.exe").string() + " does not start\n");
  // The host would still refuse a start, but the enable has not risen again, so none is tried and
  // ready follows the presence found at init.
  EXPECT_TRUE(Run(bench, true)) << "found at init: ready again";
  // A failed start returns before the window search, so the running runtime is not asked to end.
  EXPECT_TRUE(host_.posted.empty());
}

}  // namespace
}  // namespace velmora::fb
