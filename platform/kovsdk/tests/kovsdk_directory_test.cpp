/*
 * Checks where the program directory comes from: a directory set through the simulator wins over
 * the environment setting, and the executable's folder is used when neither is given. The fixture
 * clears both sources before a test. A changed environment setting shows in the next query without
 * a reload.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_sim.h"
#include "kovsdk_test_support.h"

namespace {

std::string Directory() {
  char buffer[260];
  kov_GetCurrentDirectory(buffer, sizeof buffer);
  return buffer;
}

// readlink adds no terminator and returns the length, so the string is built from that. If the
// link cannot be read, the result is empty: rfind gives npos, and npos + 1 wraps to 0.
std::string ExecutableFolder() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/') + 1);
}

class ProgramDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("KOVSDK_PROGRAM_DIR");
    kovsim_SetProgramDirectory(nullptr);
  }
  void TearDown() override { kovsim_SetProgramDirectory(nullptr); }
  ScopedEnv env_;
};

TEST_F(ProgramDirectoryTest, DefaultsToTheExecutablesFolderEndingInTheSeparator) {
  EXPECT_EQ(Directory(), ExecutableFolder());
  EXPECT_EQ(Directory().back(), '/');
}

TEST_F(ProgramDirectoryTest, SettingTakesBackslashesAsSeparators) {
  env_.Set("KOVSDK_PROGRAM_DIR", "\\opt\\velmora");
  EXPECT_EQ(Directory(), "/opt/velmora/");
}

TEST_F(ProgramDirectoryTest, SetAtStartOverridesTheSettingUntilCleared) {
  const auto dir = MakeScratchDir("kovsdk_dir");
  env_.Set("KOVSDK_PROGRAM_DIR", "/opt/velmora");
  ASSERT_EQ(kovsim_SetProgramDirectory(dir.c_str()), 1);
  EXPECT_EQ(Directory(), dir.string() + "/");

  EXPECT_EQ(kovsim_SetProgramDirectory((dir / "missing").c_str()), 0);
  EXPECT_EQ(Directory(), dir.string() + "/") << "a refused directory changes nothing";

  // Clearing uncovers the environment setting, which was in place all along.
  kovsim_SetProgramDirectory(nullptr);
  EXPECT_EQ(Directory(), "/opt/velmora/");
  std::filesystem::remove_all(dir);
}

TEST_F(ProgramDirectoryTest, WideTextIsTheSameDirectory) {
  // The literal is split because the f would otherwise be read as one more hex digit of \xBC. The
  // two bytes become one wide character, so the length below is 6 + 4 + 1 = 11 with the added
  // slash.
  env_.Set("KOVSDK_PROGRAM_DIR", "/data/pr\xC3\xBC" "f");
  wchar_t wide[260];
  EXPECT_EQ(kov_GetCurrentDirectoryW(wide, 260), 11u);
  EXPECT_EQ(std::wstring(wide), L"/data/pr\u00FCf/");
}

TEST_F(ProgramDirectoryTest, TooSmallBufferGetsAnEmptyText) {
  env_.Set("KOVSDK_PROGRAM_DIR", "/a/rather/long/folder");
  // Both buffers start with text, so an empty result proves that the call itself cleared them.
  char narrow[8] = "x";
  wchar_t wide[8] = L"x";
  EXPECT_EQ(kov_GetCurrentDirectory(narrow, sizeof narrow), 0u);
  EXPECT_EQ(kov_GetCurrentDirectoryW(wide, 8), 0u);
  EXPECT_STREQ(narrow, "");
  EXPECT_EQ(wide[0], L'\0');
}

}  // namespace
