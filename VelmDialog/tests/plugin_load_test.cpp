// Block libraries at the program's start that a load must neither let hold
// the runtime nor crash it: a FIFO where a library finds the library it
// needs beside its folder, a load that never ends inside the loader (a FIFO
// where the loader itself looks for a library, as a read of a network file
// system that no longer answers would hang), and a library copied over again
// and again while the runtime starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "bounded_wait.h"
#include "foundation/library_settle.h"
#include "installed_library.h"
#include "terminate_road.h"
#include "waiting_open.h"
#include "workbench_client/runtime_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::WaitFor;

// The product's promise: every road ends the process within the limit. The
// allowance covers the test's own polling and a busy machine's scheduling.
constexpr milliseconds kEndBound = seconds(kTerminateLimitSeconds) + seconds(2);

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PlugInLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMORA_HEADLESS", "1", 1);
    fs::create_directories(runtime_.dir() / "FB");
  }
  bool Logged(const std::string& text) const { return runtime_.Log().find(text) != std::string::npos; }
  // How the start traces a refused Fb_Kov, up to why.
  std::string KovRefused() const {
    return "Block library Fb_Kov: \"FB/Fb_Kov.dll\" in \"" + fs::canonical(runtime_.dir()).string() + "/\": ";
  }

  // The delivered block library beside the built program.
  const std::string kov_ = ReadBytes(fs::path(VELMORA_PROGRAM).parent_path() / "FB/Fb_Kov.dll");
  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
};

// Installed, Fb_Kov finds libKOVSDK.so beside its folder; a FIFO there would
// have held the start (and the loader's lock) for good.
TEST_F(PlugInLoad, AFifoWhereABlockLibraryFindsItsLibraryIsRefusedByNameAndTheStartGoesOn) {
  ASSERT_GT(kov_.size(), 5000u);
  WriteBytes(runtime_.dir() / "FB/Fb_Kov.dll", testing_support::WithRunPath(kov_, "$ORIGIN/.."));
  ASSERT_EQ(mkfifo((runtime_.dir() / "libKOVSDK.so").c_str(), 0644), 0);
  ASSERT_TRUE(runtime_.Spawn());
  const std::string refused = KovRefused() + "its library \"libKOVSDK.so\" in \"" +
                              fs::canonical(runtime_.dir()).string() + "/FB/../\": not a regular file\n";
  EXPECT_TRUE(WaitFor([&] { return Logged(refused); }, seconds(10))) << runtime_.Log();
  EXPECT_TRUE(WaitFor([&] { return Logged("Velmora: workbench and Modbus TCP on TCP port"); }, seconds(10)))
      << runtime_.Log();
  ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  ASSERT_TRUE(runtime_.WaitForExit(kEndBound)) << runtime_.Log();
  EXPECT_EQ(runtime_.exit_code(), 0) << runtime_.Log();
}

// While the loader waits inside a load, holding its locks for good, no
// thread can be made: the limit's thread exists from the start, and the
// terminate signals' watcher from before the runtime loads anything.
TEST_F(PlugInLoad, ALoadThatNeverEndsInsideTheLoaderIsEndedByTheTimeLimit) {
  fs::copy_file(VELMORA_TEST_LOAD_NEEDS, runtime_.dir() / "FB/Fb_Needs.dll");
  // The loader looks here first for the library Fb_Needs needs.
  fs::create_directories(runtime_.dir() / "lib");
  ASSERT_EQ(mkfifo((runtime_.dir() / "lib/libvelmora_test_needed.so").c_str(), 0644), 0);
  setenv("LD_LIBRARY_PATH", (runtime_.dir() / "lib").c_str(), 1);
  const bool spawned = runtime_.Spawn();
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(WaitFor([&] { return testing_support::WaitsInAnOpen(runtime_.pid()); })) << runtime_.Log();
  ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  EXPECT_TRUE(runtime_.WaitForExit(kEndBound)) << "within the limit, counted from the request\n" << runtime_.Log();
  EXPECT_EQ(runtime_.exit_code(), 1) << runtime_.Log();
  EXPECT_TRUE(Logged("Velmora: terminating (SIGTERM)\n")) << runtime_.Log();
  EXPECT_TRUE(Logged("Velmora: not ended in order within 10 s; ending now\n")) << runtime_.Log();
}

// Writes the library over as cp does (cut, then written back in large
// pieces), leaves it whole for a while, and again, until it goes. Whole for
// a little longer than a load waits for a file to settle: a start that
// waited for one copy then reads the file while the next may begin.
class CopyOver {
 public:
  CopyOver(const fs::path& path, const std::string& bytes) : bytes_(bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    thread_ = std::thread([this, fd] {
      while (!stop_.load()) {
        EXPECT_EQ(ftruncate(fd, 0), 0);
        for (size_t at = 0; at < bytes_.size(); at += 128 * 1024) {
          const size_t count = std::min<size_t>(128 * 1024, bytes_.size() - at);
          EXPECT_EQ(pwrite(fd, bytes_.data() + at, count, static_cast<off_t>(at)), static_cast<ssize_t>(count));
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(kLibrarySettleNs) + milliseconds(random() % 40));
      }
      close(fd);
    });
  }
  ~CopyOver() {
    stop_.store(true);
    thread_.join();
  }

 private:
  const std::string& bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each start loads the library or names it with why, and ends in order.
TEST_F(PlugInLoad, StartsWhileABlockLibraryIsCopiedOverNeverCrash) {
  const fs::path kov = runtime_.dir() / "FB/Fb_Kov.dll";
  WriteBytes(kov, kov_);
  std::map<std::string, int> starts;
  {
    const CopyOver racer(kov, kov_);
    for (int start = 0; start < 40; ++start) {
      if (!runtime_.Start()) {
        ADD_FAILURE() << "start " << start << " served no port\n" << runtime_.Log();
        runtime_.Stop();
        continue;
      }
      ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
      ASSERT_TRUE(runtime_.WaitForExit(kEndBound)) << runtime_.Log();
      const std::string log = runtime_.Log();
      EXPECT_EQ(runtime_.exit_code(), 0) << "start " << start << "\n" << log;
      const size_t refused = log.find(KovRefused());
      // The refusal's kind, without the sizes a cut file gives.
      ++starts[refused == std::string::npos ? "loaded" : log.substr(refused + KovRefused().size(), 12)];
    }
  }
  RecordProperty("starts", testing::PrintToString(starts));
}

}  // namespace
}  // namespace velmora
