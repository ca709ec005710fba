#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_sim.h"
#include "kovsdk_test_support.h"
#include "program_console.h"
#include "missing_tool.h"

namespace {

constexpr uint32_t kM = 4096;

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RetainMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir("kovsdk_mem");
    env_.Set("KOVSDK_MEMORY_DIR", dir_.string());
    env_.Set("KOVSDK_MEMORY0_SIZE", "1024");
    env_.Set("KOVSDK_MEMORY1_SIZE", std::to_string(kM));
    kovsim_Reload();
  }
  void TearDown() override {
    kovsim_Reload();
    std::filesystem::remove_all(dir_);
  }

  // Runs the helper as a process of its own, after the shell commands of
  // `before` (limits); its output or "exit N".
  static std::string Helper(const std::string& args, const std::string& before = "") {
    const std::string command = before + std::string(KOVSDK_MEMORY_HELPER) + " " + args;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "no process";
    std::string out;
    char chunk[256];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
    return out;
  }

  ScopedEnv env_;
  std::filesystem::path dir_;
};

TEST_F(RetainMemoryTest, SizesComeFromTheSettings) {
  EXPECT_EQ(kov_GetMemorySize(0), 1024u);
  EXPECT_EQ(kov_GetMemorySize(1), kM);
  EXPECT_EQ(kov_GetMemorySize(2), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "kovsdk_memory0.bin"), 1024u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "kovsdk_memory1.bin"), 2u * kM);
}

TEST_F(RetainMemoryTest, AnUnusableSizeSettingFallsBackToTheDefault) {
  env_.Set("KOVSDK_MEMORY0_SIZE", "8");
  env_.Set("KOVSDK_MEMORY1_SIZE", "lots");
  kovsim_Reload();
  EXPECT_EQ(kov_GetMemorySize(0), 65536u);
  EXPECT_EQ(kov_GetMemorySize(1), 65536u);
}

TEST_F(RetainMemoryTest, TypeOneHoldsTheRetainStoreAboveMAndTheExportFromZero) {
  // The runtime's store: signature at M, then up to M - 4 retained bytes.
  std::vector<uint8_t> store(4 + kM - 4, 0xA5);
  EXPECT_EQ(kov_WriteMemory(kM, store.data(), static_cast<uint32_t>(store.size()), 1), 1);
  // The export and import: 2 x (M - 4) bytes from address 0.
  std::vector<uint8_t> image(2 * (kM - 4));
  EXPECT_EQ(kov_ReadMemory(0, image.data(), static_cast<uint32_t>(image.size()), 1), 1);
  EXPECT_EQ(image[kM], 0xA5);
  EXPECT_EQ(kov_WriteMemory(0, image.data(), static_cast<uint32_t>(image.size()), 1), 1);
}

TEST_F(RetainMemoryTest, AccessesOutsideTheMemoryCopyNothing) {
  struct Case {
    uint32_t type;
    uint32_t address;
    uint32_t length;
    int32_t result;
  };
  const Case cases[] = {
      {1, 2 * kM - 4, 4, 1},   // last word
      {1, 2 * kM - 3, 4, 0},   // one byte past the end
      {1, 2 * kM, 0, 1},       // empty range at the end
      {1, 0xFFFFFFFFu, 2, 0},  // would wrap around
      {0, 1020, 4, 1},
      {0, 1021, 4, 0},
      {3, 0, 1, 0},  // no such memory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " address " << c.address << " length " << c.length);
    const uint8_t written[4] = {1, 2, 3, 4};
    EXPECT_EQ(kov_WriteMemory(c.address, written, c.length, c.type), c.result);
    uint8_t read[4] = {9, 9, 9, 9};
    EXPECT_EQ(kov_ReadMemory(c.address, read, c.length, c.type), c.result);
    if (c.result == 1) {
      EXPECT_EQ(std::memcmp(read, written, c.length), 0);
    } else {
      EXPECT_EQ(std::memcmp(read, "\0\0\0\0", c.length), 0) << "a refused read gives zeros";
    }
  }
  uint8_t last = 0;
  ASSERT_EQ(kov_ReadMemory(2 * kM - 1, &last, 1, 1), 1);
  EXPECT_EQ(last, 4) << "the refused write one byte past the end left the last byte alone";
}

TEST_F(RetainMemoryTest, BytesSurviveARestartOfTheProcess) {
  ASSERT_EQ(Helper("write 1 " + std::to_string(kM) + " retained-values"), "");
  ASSERT_EQ(Helper("write 0 512 blocks"), "");
  EXPECT_EQ(Helper("read 1 " + std::to_string(kM) + " 15"), "retained-values");
  EXPECT_EQ(Helper("read 0 512 6"), "blocks");
  EXPECT_EQ(Helper("size 1"), std::to_string(kM) + "\n");

  char here[16] = {};
  ASSERT_EQ(kov_ReadMemory(kM, here, 15, 1), 1);
  EXPECT_STREQ(here, "retained-values");
}

TEST_F(RetainMemoryTest, AResizedMemoryKeepsItsBytes) {
  ASSERT_EQ(kov_WriteMemory(100, "keep", 4, 0), 1);
  kovsim_Reload();
  env_.Set("KOVSDK_MEMORY0_SIZE", "2048");
  char read[5] = {};
  ASSERT_EQ(kov_ReadMemory(100, read, 4, 0), 1);
  EXPECT_STREQ(read, "keep");
  EXPECT_EQ(kov_GetMemorySize(0), 2048u);
}

// A disk that cannot hold the memory file: the memory is not there (size 0,
// every access refused) and the process lives on. Here the file size limit
// of the process refuses the blocks: 4 KiB leaves room for memory 0 (1 KiB)
// but not for memory 1 (2 x 4 KiB).
TEST_F(RetainMemoryTest, MemoryTheDiskCannotHoldIsReportedAbsent) {
  const std::string limited = "trap '' XFSZ; ulimit -f 4; ";
  EXPECT_EQ(Helper("size 1", limited), "0\n");
  EXPECT_EQ(Helper("write 1 " + std::to_string(kM) + " retained", limited), "exit 1");
  EXPECT_EQ(Helper("write 0 512 blocks", limited), "");
  EXPECT_EQ(Helper("read 0 512 6", limited), "blocks");
}

// The memory file is cut to size and written through a mapping: whatever is
// planted at its name is refused, traced, and the memory is absent as on a
// full disk, while the file planted at it stays as it was.
TEST_F(RetainMemoryTest, WhatIsPlantedAtTheFileNameIsRefusedAndLeftWhole) {
  const std::filesystem::path victim = dir_ / "elsewhere.bin";
  const std::filesystem::path name = dir_ / "kovsdk_memory1.bin";
  const struct {
    const char* what;
    void (*plant)(const std::filesystem::path& victim, const std::filesystem::path& at);
    const char* refusal;
  } cases[] = {
      {"a link", [](const auto& victim, const auto& at) { std::filesystem::create_symlink(victim, at); },
       "a link, which is not followed"},
      {"a second name", [](const auto& victim, const auto& at) { std::filesystem::create_hard_link(victim, at); },
       "one of several names of a file"},
  };
  const std::string contents(440000, 'v');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(victim, contents);
    c.plant(victim, name);
    velmora::testing_support::TakeProgramConsole();
    kovsim_Reload();
    EXPECT_EQ(kov_GetMemorySize(1), 0u);
    // On the program's console, which no caller waits on.
    const std::string reported = velmora::testing_support::TakeProgramConsole();
    EXPECT_NE(reported.find("E KOVSDK: retain memory 1 not available at " + name.string() + ": " + c.refusal),
              std::string::npos)
        << reported;
    // A program that exports no console, as the helper, has the line written at once.
    const std::string size = Helper("size 1 2>&1");
    EXPECT_NE(size.find("retain memory 1 not available at " + name.string() + ": " + c.refusal), std::string::npos)
        << size;
    EXPECT_TRUE(size.ends_with("\n0\n")) << "reported absent: " << size;
    EXPECT_EQ(Helper("write 1 " + std::to_string(kM) + " retained 2>/dev/null"), "exit 1");
    const std::string after = ReadText(victim);
    EXPECT_EQ(after.size(), contents.size());
    EXPECT_TRUE(after == contents) << "the file the plant leads to was written";
    std::filesystem::remove(name);
  }
}

// Exit codes of the child below.
enum FullDiskResult { kFullDiskHeld = 0, kWriteAccepted = 10, kReadAccepted = 11, kSizeReported = 12, kNoMount = 77 };

// The same on a filesystem that is really full: a small one mounted in a mount
// namespace of a child process's own, filled up before the memory is first
// used. A memory file created sparse and mapped would end the child with
// SIGBUS at the first write.
FullDiskResult UseMemoryOnAFullDisk(const std::filesystem::path& mount_point) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return kNoMount;
  }
  const int filler = open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  static const char page[4096] = {};
  while (filler >= 0 && write(filler, page, sizeof page) > 0) {
  }
  setenv("KOVSDK_MEMORY_DIR", mount_point.c_str(), 1);
  kovsim_Reload();
  if (kov_WriteMemory(kM, "retained", 8, 1) != 0) return kWriteAccepted;
  char read[8];
  if (kov_ReadMemory(kM, read, sizeof read, 1) != 0) return kReadAccepted;
  if (kov_GetMemorySize(1) != 0) return kSizeReported;
  return kFullDiskHeld;
}

TEST_F(RetainMemoryTest, AFullDiskIsReportedAndNeverEndsTheProcess) {
  const std::filesystem::path mount_point = dir_ / "disk";
  std::filesystem::create_directory(mount_point);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(UseMemoryOnAFullDisk(mount_point));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoMount) SKIP_FOR_MISSING_TOOL() << "no small filesystem can be mounted here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), kFullDiskHeld);
}

}  // namespace
