/*
 * Checks which folder the engine takes as its program directory and how names are resolved under
 * it. The setting is shared by the whole process and also seen through the SDK, so the fixture
 * resets it after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "foundation/file_access.h"
#include "foundation/program_dir.h"
#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsim_program_dir.h"
#include "missing_tool.h"
#include "os_test_support.h"

namespace velmora {
namespace {

class ProgramDirTest : public testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the setting is dropped before its folder is removed.
  void TearDown() override { ResetProgramDirectory(); }
  OsScratchDir dir_;
};

TEST_F(ProgramDirTest, DefaultsToTheExecutablesFolder) {
  if (std::getenv("KOVSDK_PROGRAM_DIR") != nullptr) {
    SKIP_WHERE_THE_SYSTEM_CANNOT_SHOW_IT() << "the program directory is set for this run";
  }
  char exe[PATH_MAX] = {};
  // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string path = exe;
  // Keeps the last slash, as "/a/b/test" gives "/a/b/".
  EXPECT_EQ(ProgramDirectory(), path.substr(0, path.rfind('/') + 1));
}

TEST_F(ProgramDirTest, SetAtStartItIsTheSdksDirectoryToo) {
  const std::string windows_style = dir_.path().string() + "\\";
  ASSERT_TRUE(SetProgramDirectory(windows_style.c_str()));
  const std::string expected = dir_.path().string() + "/";
  EXPECT_EQ(ProgramDirectory(), expected);
  char sdk[260];
  kov_GetCurrentDirectory(sdk, sizeof sdk);
  EXPECT_EQ(std::string(sdk), expected) << "one program directory for every build of the engine";

  // A missing folder or a null pointer is refused, and the earlier setting stays in force.
  EXPECT_FALSE(SetProgramDirectory((dir_ / "missing").c_str()));
  EXPECT_FALSE(SetProgramDirectory(nullptr));
  EXPECT_EQ(ProgramDirectory(), expected);
}

TEST_F(ProgramDirTest, EngineNamesResolveUnderIt) {
  ASSERT_TRUE(SetProgramDirectory(dir_.path().c_str()));
  const std::string base = dir_.path().string() + "/";
  EXPECT_EQ(ProgramPath("j8.cod"), base + "j8.cod");
  EXPECT_EQ(ProgramPath("FB\\"), base + "FB/");
  EXPECT_EQ(ProgramPath("VADA\\IoDll\\brask01.dll"), base + "VADA/IoDll/brask01.dll");
  // NativePath only turns the slashes; it does not put the name under the program directory.
  EXPECT_EQ(NativePath("\\Windows\\Desktop\\Velmora.lnk"), "/Windows/Desktop/Velmora.lnk");

  // As the code-file store builds it: the SDK's directory and the name.
  char sdk[260];
  kov_GetCurrentDirectory(sdk, sizeof sdk);
  // The scratch folder starts empty, so this open has to create the file.
  const FileHandle file = FileOpen((std::string(sdk) + "j8.cod").c_str(), 1);
  ASSERT_NE(file, 0);
  FileClose(file);
  EXPECT_EQ(FileExists(ProgramPath("j8.cod").c_str()), 1);
}

}  // namespace
}  // namespace velmora
