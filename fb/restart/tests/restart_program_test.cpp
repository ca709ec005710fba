// The restart program on a process snapshot the test scripts: how long it
// waits, which name it waits for, which file it starts and how it retries.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "restart/restart_program.h"

namespace velmora::fb {
namespace {

// Plays back prepared snapshots and records pauses and starts. Sleep returns at once, so the waits
// cost the tests no time.
class ScriptedHost final : public RestartHost {
 public:
  // One entry per snapshot; past the end, no process runs. An empty optional
  // entry is a snapshot that cannot be taken.
  std::deque<std::vector<ProcessEntry>> snapshots;
  // One flag per snapshot call, true for a failure; once used up, calls succeed. A failed call
  // leaves the snapshot queue as it is.
  std::deque<bool> failed_snapshots;
  std::string directory = "/opt/velmora/FB/";
  std::string handed;
  bool file_exists = true;
  int failing_starts = 0;

  std::vector<uint32_t> sleeps;
  std::vector<std::string> starts;

  bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes) override {
    if (!failed_snapshots.empty()) {
      const bool failed = failed_snapshots.front();
      failed_snapshots.pop_front();
      if (failed) return false;
    }
    processes->clear();
    if (!snapshots.empty()) {
      *processes = snapshots.front();
      snapshots.pop_front();
    }
    return true;
  }
  void Sleep(uint32_t ms) override { sleeps.push_back(ms); }
  std::string ProgramDirectory() override { return directory; }
  std::string HandedOverRuntime() override { return handed; }
  bool FileExists(const std::string&) override { return file_exists; }
  bool StartProgram(const std::string& path) override {
    // Recorded before the outcome is known, so failed attempts count too.
    starts.push_back(path);
    // With failing_starts at 2 the calls compare 2, 1 and 0 against 0: two failures, then success
    // on the third.
    return failing_starts-- <= 0;
  }
};

const ProcessEntry kRuntime{100, "Velmora.exe"};
// The restart program sees itself in the snapshot and must not take itself for the runtime.
const ProcessEntry kOther{101, "Fb_Kov_Restart.exe"};

TEST(RestartProgram, StartsTheRuntimeOnceNoRuntimeProcessIsLeft) {
  struct Case {
    const char* what;
    std::deque<std::vector<ProcessEntry>> snapshots;
    std::deque<bool> failed_snapshots;
    // One pause follows each snapshot, the last one included: three snapshots with a runtime and
    // one without make 4.
    size_t pauses;
  };
  // In the last case a running runtime is queued, but the failed call never delivers it, so the
  // wait ends after one pause.
  const Case cases[] = {
      {"no runtime runs", {{kOther}}, {}, 1},
      {"runtime ends after three snapshots", {{kRuntime, kOther}, {kRuntime}, {kRuntime}, {kOther}}, {}, 4},
      {"a name in other letter case is not the runtime", {{{100, "velmora.exe"}}}, {}, 1},
      {"an entry with process id 0 is not waited for", {{{0, "Velmora.exe"}}}, {}, 1},
      {"a snapshot that cannot be taken counts as none", {{kRuntime}}, {true}, 1},
  };
  for (const Case& c : cases) {
    ScriptedHost host;
    host.snapshots = c.snapshots;
    host.failed_snapshots = c.failed_snapshots;
    EXPECT_EQ(RunRestart(host), 0);
    EXPECT_EQ(host.sleeps, std::vector<uint32_t>(c.pauses, 10)) << c.what;
    EXPECT_EQ(host.starts, std::vector<std::string>{"/opt/velmora/Velmora.exe"}) << c.what;
  }
}

TEST(RestartProgram, MissingRuntimeEndsWithoutStarting) {
  ScriptedHost host;
  host.file_exists = false;
  // The exit code is 0 here as well; only the empty list of starts tells this end from a
  // successful one.
  EXPECT_EQ(RunRestart(host), 0);
  EXPECT_TRUE(host.starts.empty());
}

TEST(RestartProgram, FailedStartsAreRetriedEvery100Ms) {
  ScriptedHost host;
  host.failing_starts = 2;
  EXPECT_EQ(RunRestart(host), 0);
  EXPECT_EQ(host.starts.size(), 3u);
  // 10 is the pause after the single snapshot, and each of the two failed starts adds 100. Nothing
  // follows the start that works.
  EXPECT_EQ(host.sleeps, (std::vector<uint32_t>{10, 100, 100}));
}

TEST(RestartProgram, RuntimeLiesInTheFolderAboveFB) {
  struct Case {
    const char* directory;
    const char* runtime;
  };
  // Only the last folder is looked at, so the earlier "FB" in "/a/FB/b/FB/" stays. "MYFB" is kept
  // because the character before "FB" is no separator, and "fb" because letter case counts.
  const Case cases[] = {
      {"/opt/velmora/FB/", "/opt/velmora/Velmora.exe"},
      {"\\Flash\\Velmora\\FB\\", "\\Flash\\Velmora\\Velmora.exe"},
      {"/a/FB/b/FB/", "/a/FB/b/Velmora.exe"},
      {"/opt/MYFB/", "/opt/MYFB/Velmora.exe"},
      {"/opt/FB.old/", "/opt/FB.old/Velmora.exe"},
      {"/opt/fb/", "/opt/fb/Velmora.exe"},
      {"/opt/velmora/", "/opt/velmora/Velmora.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimePath(c.directory), c.runtime) << c.directory;
}

TEST(RestartProgram, TheRuntimeThatHandedItselfOverIsStartedAgain) {
  struct Case {
    const char* handed;
    const char* directory;
    const char* started;
  };
  // A handed-over path is used only if it starts with "/" and its last part is exactly
  // "Velmora.exe". A bare "Velmora.exe" fails the first condition, "/bin/sh" the second; both fall
  // back to the program directory.
  const Case cases[] = {
      // A runtime in another folder than its program directory ("program/Velmora --dir DIR").
      {"/opt/build/program/Velmora.exe", "/data/demo/", "/opt/build/program/Velmora.exe"},
      // The controller's own layout: the same file either way.
      {"/opt/velmora/Velmora.exe", "/opt/velmora/", "/opt/velmora/Velmora.exe"},
      // Nothing handed over, or no runtime: the folder above "FB".
      {"", "/opt/velmora/FB/", "/opt/velmora/Velmora.exe"},
      {"/bin/sh", "/opt/velmora/FB/", "/opt/velmora/Velmora.exe"},
      {"/opt/build/program/Velmora", "/opt/velmora/FB/", "/opt/velmora/Velmora.exe"},
      {"Velmora.exe", "/opt/velmora/FB/", "/opt/velmora/Velmora.exe"},
  };
  for (const Case& c : cases) {
    ScriptedHost host;
    host.handed = c.handed;
    host.directory = c.directory;
    EXPECT_EQ(RunRestart(host), 0);
    EXPECT_EQ(host.starts, std::vector<std::string>{c.started}) << '"' << c.handed << '"';
  }
}

}  // namespace
}  // namespace velmora::fb
