// The registry over a folder of small module libraries: which files it keeps,
// the order it asks them in, and how model and version select one.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "module_registry.h"
#include "scanner_fixture.h"

namespace velmora::serialio::testing {
namespace {

namespace fs = std::filesystem;

// Prebuilt libraries are copied into a temporary folder under chosen names, a ModuleRegistry is
// built over that folder, and the tests compare the files it lists, the modules it creates and the
// texts it traces. Libraries are installed before the registry is constructed. Create turns a
// module into a number that names its library, so a test can tell which of several candidates was
// picked. Traces land in one store shared by the whole process, which traces_ empties when the
// fixture is built.
class ModuleRegistryTest : public ::testing::Test {
 protected:
  ModuleRegistryTest() {
    std::string pattern = (fs::temp_directory_path() / "serialio-registry-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, so it needs a writable
    // string. On failure folder_ stays empty.
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~ModuleRegistryTest() override {
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void Install(const char* built, const std::string& name) { fs::copy_file(built, folder_ / name); }
  // The tag of the library that made the module (its address), or 0 for none.
  int32_t Create(ModuleRegistry& registry, const char* model, const char* version) {
    modules::RemoteModule* module = registry.CreateModule(model, version);
    if (module == nullptr) return 0;
    // The tag is read before Release, because Release deletes the module and its settings with it.
    const int32_t tag = module->GetScanSettings()->address.load();
    module->Release();
    return tag;
  }

  fs::path folder_;
  TraceCapture traces_;
};

TEST_F(ModuleRegistryTest, KeepsTheLibrariesWithAllThreeExportsInSortedNameOrder) {
  // Installed in the order c, b, a, so the expected a, b, c cannot simply be the order of
  // installation.
  Install(VELMORA_REGISTRY_LIB_C, "c.dll");
  Install(VELMORA_REGISTRY_LIB_B, "b.DLL");
  Install(VELMORA_REGISTRY_LIB_A, "a.Dll");
  Install(VELMORA_REGISTRY_LIB_NOCREATE, "d.dll");
  // A working library under another extension: the file name alone keeps it out.
  Install(VELMORA_REGISTRY_LIB_A, "e.so");
  std::ofstream(folder_ / "x.dll") << "not a library";
  // A directory whose name ends in .dll must not be taken for a library.
  fs::create_directories(folder_ / "sub.dll");
  ModuleRegistry registry(folder_.string());
  std::vector<std::string> files;
  for (const ModuleLibraryEntry& entry : registry.libraries()) files.push_back(entry.file);
  EXPECT_EQ(files, (std::vector<std::string>{"a.Dll", "b.DLL", "c.dll"}));
  EXPECT_EQ(Create(registry, "Delta-4", "1.2.0"), 0) << "the library without _CreateModule was dropped";
  // The one text comes from the Create call above; x.dll, sub.dll and d.dll were passed over
  // silently, unlike the truncated library of the next test.
  EXPECT_EQ(Traces(), std::vector<std::string>{"Driver not found: Delta-4 1.2.0"}) << "nothing traced during the scan";
}

// A library cut short, as an interrupted copy leaves it, would end the
// process in the loader: it is named with why and the others serve on.
TEST_F(ModuleRegistryTest, ALibraryCutShortIsNamedAndPassedOver) {
  Install(VELMORA_REGISTRY_LIB_A, "a.dll");
  {
    std::ifstream in(VELMORA_REGISTRY_LIB_B, std::ios::binary);
    std::string head(5000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(folder_ / "b.dll", std::ios::binary) << head;
  }
  ModuleRegistry registry(folder_.string());
  ASSERT_EQ(registry.libraries().size(), 1u);
  EXPECT_EQ(registry.libraries()[0].file, "a.dll");
  // The expected total is the size of the whole file, so the test relies on the library's headers
  // reaching to its last byte.
  const std::string named = "Module library \"" + (folder_ / "b.dll").string() +
                            "\" not used: truncated to 5000 of the " +
                            std::to_string(fs::file_size(VELMORA_REGISTRY_LIB_B)) + " bytes its headers declare";
  EXPECT_EQ(Traces(), std::vector<std::string>{named});
}

TEST_F(ModuleRegistryTest, TheFirstLibraryWithTheModelAtTheMiddleVersionNumberCreatesIt) {
  Install(VELMORA_REGISTRY_LIB_A, "a.dll");  // Alpha-1, Shared-2 at 1.2.0
  Install(VELMORA_REGISTRY_LIB_B, "b.dll");  // Shared-2, Beta-3 at 4.3.1
  Install(VELMORA_REGISTRY_LIB_C, "c.dll");  // Shared-2 at 0.2.5
  ModuleRegistry registry(folder_.string());
  struct Case {
    const char* model;
    const char* version;
    int32_t tag;
    std::vector<std::string> traces;
  } cases[] = {
      {"Shared-2", "9.2.9", 1, {}},
      {"shared-2", "0.3.0", 2, {"shared-2 driver version mismatch. Workbench: 0.3.0; Runtime: 1.2.0"}},
      {"ALPHA-1", "1.2.7", 1, {}},
      {"Beta-3", "1.2.0", 0,
       {"Beta-3 driver version mismatch. Workbench: 1.2.0; Runtime: 4.3.1", "Driver not found: Beta-3 1.2.0"}},
      {"Shared-2", "2", 0,
       {"Shared-2 driver version mismatch. Workbench: 2; Runtime: 1.2.0",
        "Shared-2 driver version mismatch. Workbench: 2; Runtime: 4.3.1",
        "Shared-2 driver version mismatch. Workbench: 2; Runtime: 0.2.5", "Driver not found: Shared-2 2"}},
      {"Gamma-9", "1.2.0", 0, {"Driver not found: Gamma-9 1.2.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.version);
    // Each case compares the full list of traces, so those of the case before must go first.
    ClearTraces();
    EXPECT_EQ(Create(registry, c.model, c.version), c.tag);
    EXPECT_EQ(Traces(), c.traces);
  }
}

TEST_F(ModuleRegistryTest, AMissingFolderGivesAnEmptyRegistry) {
  ModuleRegistry registry((folder_ / "none").string());
  EXPECT_TRUE(registry.libraries().empty());
  EXPECT_EQ(Create(registry, "Alpha-1", "1.2.0"), 0);
  EXPECT_EQ(Traces(), std::vector<std::string>{"Driver not found: Alpha-1 1.2.0"});
}

// A module library traces through the driver's own sink, whenever that is
// set; its texts arrive as they were written.
TEST_F(ModuleRegistryTest, AModuleLibraryTracesThroughTheDriversSink) {
  Install(VELMORA_REGISTRY_LIB_TRACES, "t.dll");
  ModuleRegistry registry(folder_.string());
  ASSERT_EQ(registry.libraries().size(), 1u);
  modules::RemoteModule* module = registry.CreateModule("Echo-5", "1.5.0");
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(module->Init(nullptr, nullptr, 0, 0));
  EXPECT_EQ(Traces(), std::vector<std::string>{"Module of library 5: 100% initialised"});
  ClearTraces();
  // The library is already loaded and has traced once, so this shows that it does not keep the
  // earlier sink.
  SetTracePrintFunction(nullptr);
  EXPECT_TRUE(module->Init(nullptr, nullptr, 0, 0));
  EXPECT_TRUE(Traces().empty()) << "the driver's tracing switched off: so is the library's";
  module->Release();
}

// The result is 0 both for a missing middle number and for a text whose first part is no number:
// "x.5.1" gives 0, not 5.
TEST(VersionMiddleTest, ReadsTheMiddleNumberOrZero) {
  EXPECT_EQ(VersionMiddle("1.2.0"), 2);
  EXPECT_EQ(VersionMiddle("3.2"), 2);
  EXPECT_EQ(VersionMiddle("2"), 0);
  EXPECT_EQ(VersionMiddle("x.5.1"), 0);
  EXPECT_EQ(VersionMiddle(""), 0);
  EXPECT_EQ(VersionMiddle(nullptr), 0);
}

}  // namespace
}  // namespace velmora::serialio::testing
