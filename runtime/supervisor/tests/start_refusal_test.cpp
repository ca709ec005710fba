// Every start says how it ended in one trace line: a refused start with its
// status, an application kept from running by what it misses, and one that
// runs by its name.
#include <functional>
#include <string>

#include "supervisor/warm_start.h"
#include "supervisor_fixture.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using tools::CodeImageBuilder;
using tools::ValueTable;
using tools::VmAssembler;

// A TON instance not marked built-in: sizing asks only the libraries for its
// size, so the image's own size (none) is all the instance data there is.
std::vector<uint8_t> BlockWithoutInstanceSpace() {
  CodeImageBuilder b;
  b.SetSymbolSection(CounterSymbolSection()).SetName("Blocks").SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 8, 3, 0).SetSizing(ValueTable::kTime, 4, 3, 0);
  b.AddFbClass(9, 1, "TON").AddFbInstance(9, 1, 0).SetFbInstanceIndexes(1, 1).SetFbInstanceDataSize(0);
  b.AddProgram(VmAssembler().Op("CALLFB", {1, std::vector<int64_t>{1, 1, 2, 2}}).Op("END").Bytes());
  return b.SetExtensionLevel(25).Build();
}

// The 8-bit table holds fewer variables than the code uses.
std::vector<uint8_t> RefusedAtStart() {
  CodeImageBuilder b;
  b.SetSymbolSection(CounterSymbolSection()).SetName("Refused").SetSizing(ValueTable::kTime, 1, 0, 0);
  b.SetSizing(ValueTable::k8Bit, 4, 5, 0).AddProgram(VmAssembler().Op("END").Bytes());
  return b.Build();
}

std::vector<uint8_t> CutShort(std::vector<uint8_t> image, size_t size) {
  image.resize(size);
  return image;
}

class StartRefusal : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    OpenEngine();
    Take();
    SetTraceOutput(&testing_support::TraceCapture::Keep);
  }
  void Store(const std::vector<uint8_t>& bytes) {
    std::ofstream(layout_.path() / "j8.cod", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string Take() { return testing_support::TraceCapture::Take(); }
};

TEST_F(StartRefusal, AColdStartThatDoesNotRunSaysWhyInOneLine) {
  CounterApp missing_driver;
  missing_driver.driver = "Vada_Missing";
  std::vector<uint8_t> damaged = CounterApp{}.Build();
  damaged[100] ^= 0xFF;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;  // none: no "j8.cod"
    const char* name;
    uint16_t status;
    std::string trace;
  } cases[] = {
      {"a missing driver library", missing_driver.Build(), "Counter", 0,
       "Cold start of \"Counter\": the application does not run (unresolved names 0x4000): Vada_Missing\n"
       "I/O driver Vada_Missing: \"VADA/Vada_Missing.dll\" in \"" + layout_.path().string() + "/\": not found\n"},
      {"a block given no instance space", BlockWithoutInstanceSpace(), "Blocks", 0,
       "Cold start of \"Blocks\": the application does not run (unresolved names 0x4000): 1 block instance "
       "without a class or instance data\n"},
      {"refused at start", RefusedAtStart(), "Refused", 9,
       "Cold start of \"Refused\" refused (9): the application does not build (code or I/O drivers)\n"},
      {"damaged code", damaged, "Counter", 1,
       "Invalid code (bad CRC)Cold start of \"Counter\" refused (1): no valid code in \"j8.cod\": CRC mismatch\n"},
      {"no code, a name with a line end", {}, "Two\nlines", 1,
       "Cold start of \"Two?lines\" refused (1): no valid code in \"j8.cod\": the file is missing\n"},
      // A request without a name: the application is the code's, or none.
      {"refused at start, no name", RefusedAtStart(), "", 9,
       "Cold start of \"Refused\" refused (9): the application does not build (code or I/O drivers)\n"},
      {"no code, no name", {}, "", 1, "Cold start refused (1): no valid code in \"j8.cod\": the file is missing\n"},
      {"one byte of code", {0x4A}, "Counter", 1,
       "Invalid code (bad CRC)Cold start of \"Counter\" refused (1): no valid code in \"j8.cod\": 1 byte, too short "
       "for a code image\n"},
      {"code cut short", CutShort(CounterApp{}.Build(), 1000), "Counter", 1,
       "Invalid code (bad CRC)Cold start of \"Counter\" refused (1): no valid code in \"j8.cod\": 1000 of the " +
           std::to_string(CounterApp{}.Build().size()) + " bytes its header declares\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(layout_.path() / "j8.cod");
    if (!c.image.empty()) Store(c.image);
    EXPECT_EQ(ColdStart(StartOptions{1, 0, c.name}), c.status);
    if (c.status == 0) {
      EXPECT_TRUE(WaitFor([&] { return (Status().flags & kStatusStopped) != 0; })) << "it never runs";
      EXPECT_EQ(Status().cycle_count, 0u);
    }
    EXPECT_EQ(Take(), c.trace);
    StopApplication();
    Take();
  }
}

TEST_F(StartRefusal, AWarmStartWithoutSavedDataSaysSo) {
  StoreApplication(CounterApp{});
  EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "Counter"}), 1);
  EXPECT_EQ(Take(), "Warm start of \"Counter\" refused (1): no saved data in \"j8.hot\"\n");
  ASSERT_EQ(ColdStartStored(), 0);
  Take();
  EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "Counter"}), 1);
  EXPECT_EQ(Take(), "Warm start of \"Counter\" refused (1): an application is loaded\n");
  // Without a name in the request, the application in the way is named,
  // not the one stored since.
  Store(RefusedAtStart());
  EXPECT_EQ(WarmStartApp(StartOptions{0, 0, ""}), 1);
  EXPECT_EQ(Take(), "Warm start of \"Counter\" refused (1): an application is loaded\n");
}

// The name is the application's as the operator's display shows it, not
// the one the request carried; said once, after the start succeeded.
TEST_F(StartRefusal, AStartThatRunsNamesItsApplicationOnce) {
  CounterApp app;
  app.key = 0x11;
  app.key2 = 0x22;
  StoreApplication(app);
  std::ofstream(layout_.path() / "j8.upd", std::ios::binary).write(
      reinterpret_cast<const char*>(app.Build().data()), static_cast<std::streamsize>(app.Build().size()));
  const struct {
    const char* what;
    std::function<uint16_t()> start;
    const char* trace;
  } starts[] = {
      {"cold", [] { return ColdStart(StartOptions{1, 0, "Request"}); }, "Cold start of \"Counter\"\n"},
      {"hot", [] { return HotRestart(StartOptions{0, 0, "change"}); }, "Hot start of \"Counter\"\n"},
      {"warm", [] { return StopApplication() == 0 ? WarmStartApp(StartOptions{0, 0, ""}) : 1; },
       "Warm start of \"Counter\"\n"},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.start(), 0) << Take();
    const std::string traced = Take();  // the test driver traces its open first
    EXPECT_TRUE(traced.ends_with(s.trace)) << traced;
    EXPECT_EQ(traced.find(" start of "), traced.rfind(" start of ")) << "once: " << traced;
  }
}

// The warm start meets code and saved data that may not belong together:
// its refusal names the check and what it compared.
TEST_F(StartRefusal, AWarmStartRefusalSaysWhichCheckRefusedIt) {
  CounterApp saved;
  saved.key = 0x11;
  saved.key2 = 0x22;
  struct Case {
    const char* what;
    uint32_t key, key2;
    const char* driver_control;
    uint16_t status;
    std::string trace;
  } cases[] = {
      {"the first key differs", 0x12, 0x22, "", 26,
       "Warm start of \"Counter\" refused (26): the code's first change key 0x00000012 is not the saved data's "
       "0x00000011\n"},
      {"the first key is 0", 0, 0x22, "", 26,
       "Warm start of \"Counter\" refused (26): the code's first change key is 0: it takes over no saved data\n"},
      {"the second key differs", 0x11, 0x23, "", 27,
       "Warm start of \"Counter\" refused (27): the code's second change key 0x00000023 is not the saved data's "
       "0x00000022\n"},
      {"a driver does not open", 0x11, 0x22, "open=3\n", 3,
       "Warm start of \"Counter\" refused (3): the I/O driver \"Vada_TestIo\" does not open (it answered 3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layout_.Control("VADA/Vada_TestIo.dll", "");
    StoreApplication(saved);
    ASSERT_EQ(ColdStartStored(), 0);
    ASSERT_EQ(StopApplication(), 0);
    CounterApp code = saved;
    code.key = c.key;
    code.key2 = c.key2;
    StoreApplication(code);
    layout_.Control("VADA/Vada_TestIo.dll", c.driver_control);
    Take();
    EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "Counter"}), c.status);
    const std::string traced = Take();  // the test driver traces its open first
    EXPECT_TRUE(traced.ends_with(c.trace)) << traced;
  }
  layout_.Control("VADA/Vada_TestIo.dll", "");
  StoreApplication(saved);
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_EQ(StopApplication(), 0);
  Take();
  EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "Counter"}), 0) << Take();
}

}  // namespace
}  // namespace velmora
