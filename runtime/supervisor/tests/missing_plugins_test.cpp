// An application that misses plug-ins does not run; the trace after the line
// that lists what it misses says which file was looked for and where.
#include <filesystem>
#include <string>

#include "supervisor_fixture.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using tools::CodeImageBuilder;
using tools::VmAssembler;

// The demo's restart block and its OPC UA driver, neither of them installed.
std::vector<uint8_t> DemoWithPlugins() {
  CodeImageBuilder b;
  b.SetSymbolSection(CounterSymbolSection()).SetName("Demo").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 4, 2, 0);
  b.AddFbClass(30, 1, "KOV_RTRESTART");
  b.AddProgram(VmAssembler().Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  tools::IoConfigWriter io;
  io.Driver("Vada_UaGate").Root(1).Group().SubGroup().Channel(2, 1);
  return io.BuildInto(b.SetExtensionLevel(25));
}

class MissingPlugins : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    layout_.Install(VELMORA_TEST_FB_LIBRARY, "FB/Fb_Tools.dll");
    layout_.Install(VELMORA_TEST_FB_LIBRARY, "FB/Fb_Broken.dll", "valid=0");
    OpenEngine();
    testing_support::TraceCapture::Clear();  // what tests before this one left
    SetTraceOutput(&testing_support::TraceCapture::Keep);
  }
  static std::string Take() { return testing_support::TraceCapture::Take(); }
};

TEST_F(MissingPlugins, TheTraceNamesTheDriverFileAndTheBlockFolder) {
  const std::vector<uint8_t> image = DemoWithPlugins();
  std::ofstream(layout_.path() / "j8.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  ASSERT_EQ(ColdStart(StartOptions{1, 0, "Demo"}), 0) << "the names are the workbench's to list";
  const std::string dir = layout_.path().string() + "/";
  EXPECT_EQ(Take(),
            "Cold start of \"Demo\": the application does not run (unresolved names 0x4000): KOV_RTRESTART, "
            "Vada_UaGate\n"
            "I/O driver Vada_UaGate: \"VADA/Vada_UaGate.dll\" in \"" + dir + "\": not found\n"
            "No block library provides KOV_RTRESTART: \"FB/\" in \"" + dir + "\" holds Fb_Tools.dll (3 blocks); "
            "passed over: Fb_Broken.dll (declares itself not valid)\n");
  EXPECT_TRUE(WaitFor([&] { return (Status().flags & kStatusStopped) != 0; }));
  EXPECT_TRUE(IsApplicationStopped()) << "loaded, and not running";
  StopApplication();
  EXPECT_FALSE(IsApplicationStopped()) << "nothing loaded";
}

// A library passed over at start is named then, with why, whether or not an
// application misses it: the operator learns of a damaged copy before a block
// is missing. The retain hooks' library is said once, though two loaders
// refuse it.
class PassedOverPlugins : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    testing_support::TraceCapture::Clear();
    SetTraceOutput(&testing_support::TraceCapture::Keep);
  }
  std::string Cut(const char* built, const std::string& file) {
    layout_.InstallCut(built, "FB/" + file, 5000);
    const std::string name = file.substr(0, file.size() - 4);
    return "Block library " + name + ": \"FB/" + file + "\" in \"" + layout_.path().string() +
           "/\": truncated to 5000 of the " + std::to_string(std::filesystem::file_size(built)) +
           " bytes its headers declare\n";
  }
};

TEST_F(PassedOverPlugins, EveryLibraryPassedOverIsNamedOnceAtStart) {
  layout_.Install(VELMORA_TEST_FB_LIBRARY, "FB/Fb_Tools.dll");
  const std::string hold = Cut(VELMORA_TEST_FB_HOLD, "Fb_Hold.dll");
  const std::string kov = Cut(VELMORA_TEST_FB_LIBRARY, "Fb_Kov.dll");
  OpenEngine();
  EXPECT_EQ(testing_support::TraceCapture::Take(), hold + kov);
}

TEST_F(PassedOverPlugins, TheRetainHooksSayARefusalTheBlockLibrariesDidNotSee) {
  OpenEngine();
  EXPECT_EQ(testing_support::TraceCapture::Take(), "") << "no retain hooks: nothing to say";
  layout_.InstallCut(VELMORA_TEST_FB_HOLD, "FB/Fb_Hold.dll", 5000);
  LoadRetainHooks();
  EXPECT_EQ(testing_support::TraceCapture::Take(),
            "Retain hooks: \"FB/Fb_Hold.dll\" in \"" + layout_.path().string() + "/\": truncated to 5000 of the " +
                std::to_string(std::filesystem::file_size(VELMORA_TEST_FB_HOLD)) + " bytes its headers declare\n");
}

}  // namespace
}  // namespace velmora
