// Retained values through the real start and stop, and across the death of
// the runtime process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "foundation/byte_order.h"
#include "foundation/error_queue.h"
#include "kovsdk/kovsdk.h"
#include "retain_memory_fixture.h"
#include "supervisor_fixture.h"

extern char** environ;

namespace velmora {
namespace {

constexpr uint32_t kSignature = 0xC0FFEE01;
constexpr const char* kChildDirVariable = "VELMORA_RETAIN_CHILD_DIR";

// DINT 1 counts up every cycle and is retained; DINT 3 and 4 are retained
// too when `wide` (12 bytes in all).
std::vector<uint8_t> RetainedCounter(bool wide = false) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Retained").SetPeriodUs(5000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  b.SetRetainRange(tools::ValueTable::k32Bit, wide ? 3 : 1, 1).SetRetainSignature(kSignature);
  return b.SetExtensionLevel(25).Build();
}

// The retained counter as the retain memory holds it (the only segment).
int32_t StoredCounter() {
  const uint32_t m = kov_GetMemorySize(1);
  uint8_t bytes[8] = {};
  kov_ReadMemory(m, bytes, sizeof bytes, 1);
  return LoadU32(bytes) == kSignature ? static_cast<int32_t>(LoadU32(bytes + 4)) : -1;
}

class RetainLifecycleTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    InstallRetainStore();
  }
  void TearDown() override {
    SupervisorTest::TearDown();
    InstallRetainBackEnd(nullptr);
    memory_.reset();
  }
  void Start(const std::vector<uint8_t>& image, uint32_t m, const std::string& memory_dir = "") {
    memory_.emplace(memory_dir.empty() ? layout_.path().string() : memory_dir, m);
    std::ofstream(layout_.path() / "j8.cod", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    OpenEngine();
  }
  std::vector<uint16_t> Errors() {
    VmdbLockGuard lock;
    std::vector<uint16_t> codes;
    uint16_t code, argument;
    uint32_t position;
    while (PopEngineError(Runtime().vmdb.load(), &code, &argument, &position) != 0) codes.push_back(code);
    return codes;
  }

  void ExpectRunningWithoutRetainMemory() {
    ASSERT_EQ(ColdStart(StartOptions{1, 0, "retained"}), 0);
    EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
    EXPECT_EQ(Errors(), std::vector<uint16_t>{kVmErrorRetainTooLarge});
    EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 3; })) << "the cycles run";
    EXPECT_EQ(StopApplication(), 0);
  }

  std::optional<RetainMemory> memory_;
};

TEST_F(RetainLifecycleTest, ColdStartLoadsTheRetainedCounterOnlyWhenAsked) {
  Start(RetainedCounter(), 4096);
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 5; }));
  ASSERT_EQ(StopApplication(), 0);
  const int32_t stored = StoredCounter();
  EXPECT_GE(stored, 5);

  // Paused, so that no cycle moves the counter on.
  ASSERT_EQ(ColdStart(StartOptions{1, 1, "retained"}), 0);
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 1), stored);
  EXPECT_TRUE(Status().options & kOptionRetainLoaded);
  ASSERT_EQ(StopApplication(), 0);

  ASSERT_EQ(ColdStart(StartOptions{0, 1, "initial"}), 0);
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 1), 0);
  EXPECT_FALSE(Status().options & kOptionRetainLoaded);
}

TEST_F(RetainLifecycleTest, LayoutTooLargeForTheMemoryPostsError31AndStarts) {
  Start(RetainedCounter(true), 16);  // 12 retained bytes, room for 8
  ASSERT_EQ(ColdStartStored(), 0);
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
  const std::vector<uint16_t> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], kVmErrorRetainTooLarge);
  EXPECT_TRUE(WaitFor([] { return StoredCounter() >= 1; })) << "stored all the same, inside the memory";
}

// A retain memory the controller cannot provide (its folder is missing, a
// link is planted at its file's name; a full disk gives the same) is a layout
// that does not fit: error 31, and the application runs on without retained
// values.
TEST_F(RetainLifecycleTest, RetainMemoryThatCannotBeHadPostsError31AndStarts) {
  Start(RetainedCounter(), 4096, (layout_.path() / "missing").string());
  ExpectRunningWithoutRetainMemory();
}

TEST_F(RetainLifecycleTest, ALinkAtTheRetainMemoryFileIsRefusedAndPostsError31) {
  const std::filesystem::path planted = layout_.path() / "planted";
  const std::filesystem::path victim = layout_.path() / "elsewhere.bin";
  const std::string contents(440000, 'v');
  std::filesystem::create_directory(planted);
  std::ofstream(victim, std::ios::binary) << contents;
  std::filesystem::create_symlink(victim, planted / "kovsdk_memory1.bin");
  Start(RetainedCounter(), 4096, planted.string());
  ExpectRunningWithoutRetainMemory();
  std::ifstream in(victim, std::ios::binary);
  const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(after.size(), contents.size());
  EXPECT_TRUE(after == contents) << "the file the link leads to was written";
}

// The runtime process of the test below: starts the stored application of
// the parent's directory as the runtime's start does and runs until killed.
// It is left out of the test list (see velmora_test_folder); in a run of the
// whole executable it has nothing to do, and says so.
TEST(RetainChildProcess, RunsUntilKilled) {
  const char* dir = getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "the runtime process of RetainedCounterSurvivesAKilledRuntimeProcess: run by it only";
  SetTraceOutput(nullptr);
  SetProgramDirectory(dir);
  KernelInit();
  InitBlockManager(&SupervisorBlocks(), 0);
  InstallRetainStore();
  ASSERT_EQ(ColdStartStored(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  FAIL() << "not killed";
}

TEST_F(RetainLifecycleTest, RetainedCounterSurvivesAKilledRuntimeProcess) {
  Start(RetainedCounter(), 4096);
  setenv(kChildDirVariable, layout_.path().c_str(), 1);
  std::string filter = "--gtest_filter=RetainChildProcess.RunsUntilKilled";
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  unsetenv(kChildDirVariable);
  ASSERT_EQ(spawned, 0);

  const bool counted = WaitFor([] { return StoredCounter() >= 20; });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(counted) << "the child runtime stored nothing";
  EXPECT_TRUE(WIFSIGNALED(status));
  const int32_t stored = StoredCounter();

  // A new runtime process (this one) picks the counter up where it was.
  ASSERT_EQ(ColdStart(StartOptions{1, 1, "again"}), 0);
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 1), stored);
}

}  // namespace
}  // namespace velmora
