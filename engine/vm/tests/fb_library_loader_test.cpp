/*
 * Tests the loader that finds block libraries in an FB folder, keeps the valid ones open and lists
 * their blocks by index. A test installs the same built library under different names, with a
 * control text that changes what it declares, then calls LoadFbDlls and inspects the list, the
 * handlers, the folder report or the process's open libraries. The loader's table is shared by the
 * whole process, so it has to be emptied between tests.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_plugins/plugin_layout.h"
#include "vm/block_registry.h"
#include "vm/fb_library_loader.h"

namespace velmora {
namespace {

using test_plugins::PluginLayout;

class FbLibraryLoaderTest : public testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, and before dir_ is destroyed, so the libraries
  // are released while their folder still exists.
  void TearDown() override { UnloadFbDlls(); }
  void Install(const std::string& file, const std::string& control = "") {
    dir_.Install(VELMORA_TEST_FB_LIBRARY, "FB/" + file, control);
  }
  // RTLD_NOLOAD yields a handle only if the library is already open, so asking does not load it. A
  // successful dlopen still adds a reference; without the dlclose the library would stay open
  // after UnloadFbDlls and later checks would be wrong.
  bool Loaded(const std::string& file) const {
    void* handle = dlopen((dir_.path() / "FB" / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
  }
  // The cursor doubles as the block index, which is why it can be passed straight to
  // FbDllBlockName.
  std::vector<std::string> Walk() const {
    std::vector<std::string> names;
    uint32_t cursor = 0;
    for (int more = FirstFbDllBlock(&cursor); more; more = NextFbDllBlock(&cursor)) {
      names.push_back(FbDllBlockName(cursor));
    }
    EndFbDllBlocks(0);
    return names;
  }

  PluginLayout dir_;
};

TEST_F(FbLibraryLoaderTest, ListsTheBlocksOfValidFbLibraries) {
  Install("Fb_One.dll");
  Install("fb_Lower.dll");  // the prefix is compared exactly
  Install("Other.dll");
  Install("Fb_Invalid.dll", "valid=256");  // only the low byte counts
  Install("Fb_Empty.dll", "blocks=");
  Install("Fb_Text.txt");
  // The result is a flag, not a count: two libraries stay in use here and it is still 1.
  ASSERT_EQ(LoadFbDlls(), 1);
  EXPECT_EQ(HasFbDllBlocks(), 1);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"TEST_ADD", "TEST_LONGBLOCKN", "TEST_MISSING"}));

  EXPECT_TRUE(Loaded("Fb_One.dll"));
  EXPECT_TRUE(Loaded("Fb_Empty.dll")) << "valid without blocks: kept";
  EXPECT_FALSE(Loaded("Fb_Invalid.dll"));
  EXPECT_EQ(dir_.Log("FB/Fb_Invalid.dll"), "valid\n");
  EXPECT_EQ(dir_.Log("FB/fb_Lower.dll"), "") << "never loaded";

  struct Case {
    uint32_t index;
    int supported;
    int execute;  // the handler's own marker; 0 for no handler
  };
  // Block 2 is listed by name although its handler is null, so callers must check the handler. The
  // markers 101 and 102 prove that each index reaches its own routine.
  const Case cases[] = {{0, 1, 101}, {1, 1, 102}, {2, 0, 0}};
  for (const Case& c : cases) {
    const BlockHandler handler = FbDllBlockHandler(c.index);
    if (c.execute == 0) {
      EXPECT_EQ(handler, nullptr) << "the library lacks the export";
      continue;
    }
    ASSERT_NE(handler, nullptr) << c.index;
    EXPECT_EQ(handler(kBlockSupported, nullptr, nullptr, nullptr, nullptr), c.supported);
    EXPECT_EQ(handler(kBlockExecute, nullptr, nullptr, nullptr, nullptr), c.execute);
  }
  EXPECT_EQ(FbDllBlockName(3), nullptr);
  EXPECT_EQ(FbDllBlockHandler(3), nullptr);

  // The registry takes them library by library.
  RegisterFbDllBlocks();
  EXPECT_EQ(FbDllLibraryCount(), 2u) << "Fb_Empty and Fb_One";
  EXPECT_EQ(FbDllBlockCount(), 3u);
  // Empties the registry before TearDown unloads the libraries its blocks came from.
  ClearFbDllBlocks();
}

// A block no library provides is traced with what the folder held at start:
// the libraries in use and every library passed over, with why.
TEST_F(FbLibraryLoaderTest, TheFolderReportNamesWhatWasUsedAndWhatWasPassedOver) {
  const std::string folder = "\"FB/\" in \"" + dir_.path().string() + "/\"";
  ASSERT_EQ(LoadFbDlls(), 0);
  EXPECT_EQ(FbDllFolderReport(), folder + " holds no block library");

  Install("Fb_One.dll");
  Install("Fb_Empty.dll", "blocks=");
  Install("Fb_Invalid.dll", "valid=0");
  Install("fb_Lower.dll");
  std::ofstream(dir_.path() / "FB" / "Fb_Text.dll") << "not a library";
  dir_.InstallCut(VELMORA_TEST_FB_LIBRARY, "FB/Fb_Cut.dll", 5000);  // loading it would end the process
  ASSERT_EQ(LoadFbDlls(), 1);
  const std::string report = FbDllFolderReport();
  const std::string used = folder + " holds Fb_Empty.dll (0 blocks), Fb_One.dll (3 blocks); passed over: ";
  // The report is compared in three pieces, since the reason Fb_Text.dll does not load is not
  // fixed here. Both lists are sorted by name rather than by installation order, with capitals
  // first, so fb_Lower.dll comes last.
  EXPECT_EQ(report.substr(0, used.size()), used);
  const std::string passed_over = "Fb_Cut.dll (truncated to 5000 of the " +
                                  std::to_string(std::filesystem::file_size(VELMORA_TEST_FB_LIBRARY)) +
                                  " bytes its headers declare), Fb_Invalid.dll (declares itself not valid), "
                                  "Fb_Text.dll (does not load (";
  EXPECT_EQ(report.substr(used.size(), passed_over.size()), passed_over) << report;
  const std::string last = "), fb_Lower.dll (not named Fb_*)";
  EXPECT_EQ(report.substr(report.size() - last.size()), last) << report;

  std::filesystem::remove_all(dir_.path() / "FB");
  EXPECT_EQ(LoadFbDlls(), 0);
  EXPECT_EQ(FbDllFolderReport(), folder + " is missing");
}

TEST_F(FbLibraryLoaderTest, UnloadEmptiesTheTable) {
  Install("Fb_One.dll");
  ASSERT_EQ(LoadFbDlls(), 1);
  UnloadFbDlls();
  EXPECT_FALSE(Loaded("Fb_One.dll"));
  EXPECT_EQ(HasFbDllBlocks(), 0);
  EXPECT_TRUE(Walk().empty());
  EXPECT_EQ(FbDllBlockName(0), nullptr);
  EXPECT_EQ(FbDllBlockHandler(0), nullptr);
}

TEST_F(FbLibraryLoaderTest, AtMost200BlocksAreListed) {
  auto names = [](char prefix, int count) {
    std::string list = "blocks=";
    for (int i = 1; i <= count; ++i) {
      if (i > 1) list += ',';
      list += prefix;
      list += std::to_string(i);
    }
    return list;
  };
  // 150 names from Fb_A leave room for 50 of the 100 in Fb_B, so entry 149 is A150 and entry 199
  // is B50. Fb_C gets no entry.
  Install("Fb_A.dll", names('A', 150));
  Install("Fb_B.dll", names('B', 100));
  Install("Fb_C.dll");
  ASSERT_EQ(LoadFbDlls(), 1);
  const std::vector<std::string> listed = Walk();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[149], "A150");
  EXPECT_EQ(listed[199], "B50");
  EXPECT_TRUE(Loaded("Fb_C.dll")) << "keeps its slot without entries";
}

TEST_F(FbLibraryLoaderTest, NoLibrariesNoBlocks) {
  EXPECT_EQ(LoadFbDlls(), 0);
  EXPECT_EQ(HasFbDllBlocks(), 0);
  std::filesystem::remove_all(dir_.path() / "FB");
  EXPECT_EQ(LoadFbDlls(), 0);
  // The hooks cope with the folder missing: the first reports 0, and the second hands back its
  // argument, 5 in and 5 out.
  EXPECT_EQ(FbDllsInitHook(), 0);
  EXPECT_EQ(FbDllsExitHook(5), 5);
}

}  // namespace
}  // namespace velmora
