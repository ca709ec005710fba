/*
 * Checks how a driver name turns into a loaded library with a bound entry point, and what is
 * remembered when that fails. The tests put the built test driver into a temporary program
 * directory under chosen file names, ask for it by its bare name, and look at the entry, the
 * number of used slots or the failure text. Slots and failure texts outlive a single test, so the
 * fixture clears them first and unloads the libraries afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/io_driver_loader.h"
#include "foundation/trace_print.h"
#include "test_plugins/plugin_layout.h"

namespace velmora {
namespace {

using test_plugins::PluginLayout;

// The capture function has no context argument, so its text collects in this global until a test
// clears it.
std::string traced;
void CaptureTrace(const char* text) { traced += text; }

class IoDriverLoaderTest : public testing::Test {
 protected:
  void SetUp() override { ClearDriverTable(); }
  // Runs before dir_ is destroyed, so the libraries are unloaded while their directory still
  // exists. The trace output is put back because a test may have left CaptureTrace installed.
  void TearDown() override {
    UnloadDriverDlls();
    SetTraceOutput(&TraceToStandardError);
  }
  PluginLayout dir_;
};

TEST_F(IoDriverLoaderTest, LoadsFromVadaAndBindsTheUpperCasedEntry) {
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_TestIo.dll");
  const DriverEntry entry = FindDriverEntry("Vada_TestIo");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(DriverTableUsedSlots(), 1);
  const char* version = nullptr;
  EXPECT_EQ(entry(kIoOpVersion, 0, nullptr, 0, nullptr, 0, &version), 0);
  EXPECT_STREQ(version, "TestIo 1.0");
  // The loader hands the trace function over once while loading; the version call leaves no line
  // in the log.
  EXPECT_EQ(dir_.Log("VADA/Vada_TestIo.dll"), "trace-set\n");

  // The library's trace texts reach the runtime's output as they are: a '%'
  // from a driver never becomes a conversion.
  traced.clear();
  SetTraceOutput(&CaptureTrace);
  entry(kIoOpOpen, 1, nullptr, kIoLevelRoot, nullptr, 0, nullptr);
  EXPECT_EQ(traced, "driver %s opened 100%\n");
}

TEST_F(IoDriverLoaderTest, TheTraceExportIsOptional) {
  dir_.Install(VELMORA_TEST_IO_DRIVER_NOTRACE, "VADA/Vada_NoTrace.dll");
  EXPECT_NE(FindDriverEntry("Vada_NoTrace"), nullptr);
}

TEST_F(IoDriverLoaderTest, ALibraryWithoutItsEntryIsUnloadedAndKeepsNoSlot) {
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_Other.dll");  // exports no VADA_OTHER
  EXPECT_EQ(FindDriverEntry("Vada_Other"), nullptr);
  // Two different failures, a file without the expected export and no file at all, and neither may
  // use up a slot.
  EXPECT_EQ(FindDriverEntry("Vada_Missing"), nullptr);
  EXPECT_EQ(DriverTableUsedSlots(), 0);
}

// The start that misses a driver says which file was looked for, where, and
// what was wrong with it.
TEST_F(IoDriverLoaderTest, AFailedLoadIsRememberedWithTheFileItLookedFor) {
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_Other.dll");  // exports no VADA_OTHER
  std::ofstream(dir_.path() / "VADA" / "Vada_Text.dll") << "not a library";
  dir_.InstallCut(VELMORA_TEST_IO_DRIVER, "VADA/Vada_Cut.dll", 5000);  // loading it would end the process
  // The middle part of each message, from the closing quote of the file name to the colon:
  // "VADA/Vada_UaGate.dll" in "<directory>/": not found.
  const std::string where = "\" in \"" + dir_.path().string() + "/\": ";
  const std::string whole = std::to_string(std::filesystem::file_size(VELMORA_TEST_IO_DRIVER));
  struct Case {
    const char* name;
    std::string why;
  } cases[] = {
      {"Vada_UaGate", "\"VADA/Vada_UaGate.dll" + where + "not found"},
      {"Vada_Other", "\"VADA/Vada_Other.dll" + where + "exports no VADA_OTHER"},
      {"Vada_Text", "\"VADA/Vada_Text.dll" + where + "does not load ("},
      {"Vada_Cut", "\"VADA/Vada_Cut.dll" + where + "truncated to 5000 of the " + whole + " bytes its headers declare"},
      {"../Vada_Other", "not a plain library name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadDriverDll(c.name), nullptr) << c.name;
    // Only the beginning is compared, because the text after "does not load (" comes from the
    // system's loader.
    EXPECT_EQ(DriverLoadFailure(c.name).substr(0, c.why.size()), c.why) << c.name;
  }
  EXPECT_EQ(DriverLoadFailure("Vada_TestIo"), "") << "never asked for";

  // This failure has to come first: the successful load below must erase a remembered text, not
  // just find none.
  EXPECT_EQ(LoadDriverDll("Vada_TestIo2"), nullptr);
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_TestIo2.dll");
  ASSERT_NE(LoadDriverDll("Vada_TestIo2"), nullptr);
  EXPECT_EQ(DriverLoadFailure("Vada_TestIo2"), "") << "a load that gives its entry forgets the failure";
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_UaGate.dll");
  EXPECT_EQ(LoadDriverDll("Vada_UaGate"), nullptr);
  EXPECT_EQ(DriverLoadFailure("Vada_UaGate"), "\"VADA/Vada_UaGate.dll" + where + "exports no VADA_UAGATE")
      << "the last load counts";
  ClearDriverTable();
  EXPECT_EQ(DriverLoadFailure("Vada_Other"), "") << "forgotten with the table";
}

TEST_F(IoDriverLoaderTest, RepeatedLoadsShareOneSlotUntilUnloaded) {
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_TestIo.dll");
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_TestIo2.dll");
  // With a slot per load, 300 rounds of two names would take 600 slots; reuse by name keeps it at
  // 2.
  for (int start = 0; start < 300; ++start) {
    ASSERT_NE(FindDriverEntry("Vada_TestIo"), nullptr) << "start " << start;
    ASSERT_NE(FindDriverEntry("Vada_TestIo2"), nullptr) << "start " << start;
  }
  EXPECT_EQ(DriverTableUsedSlots(), 2);
  UnloadDriverDlls();
  EXPECT_EQ(DriverTableUsedSlots(), 0);
  EXPECT_NE(FindDriverEntry("Vada_TestIo"), nullptr) << "loads again after the unload";
}

TEST_F(IoDriverLoaderTest, OnlyPlainNamesBecomePaths) {
  // A library where "VADA\..\" would lead: a name from the image must not reach it.
  dir_.Install(VELMORA_TEST_IO_DRIVER, "Vada_TestIo.dll");
  dir_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_TestIo.dll");
  struct Case {
    const char* name;
    bool acceptable;
  };
  // The longest accepted name has 15 characters. A single dot is fine, as in "Vada-Test.2", but
  // two in a row are refused even inside a name, as in "a..b".
  const Case cases[] = {
      {"Vada_TestIo", true},       {"Vada-Test.2", true},      {"ABCDEFGHIJKLMNO", true},
      {"ABCDEFGHIJKLMNOP", false},  // 16 characters
      {"", false},                 {"../Vada_TestIo", false},  {"..", false},
      {"a..b", false},             {"VADA/Vada_TestIo", false}, {"VADA\\x", false},
      {"Vada TestIo", false},      {"Vada_Test%s", false},      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAcceptableDriverName(c.name), c.acceptable) << c.name;
    // Accepted names are not loaded here, since only Vada_TestIo has a file behind it.
    if (!c.acceptable) {
      EXPECT_EQ(LoadDriverDll(c.name), nullptr) << c.name;
    }
  }
  EXPECT_EQ(LoadDriverDll(nullptr), nullptr);
}

TEST(UpperCaseTextTest, OnlyLettersAToZChange) {
  // The byte 0xE4 is a lower-case letter in Latin-1, so a locale-aware conversion could change it.
  // It must stay, or the result would depend on the machine's settings.
  char text[] = "Vada_UaGate-9.x\xe4";
  UpperCaseText(text);
  EXPECT_STREQ(text, "VADA_UAGATE-9.X\xe4");
  char16_t wide[] = u"Vada_SlotIo\u00e4";
  UpperCaseWideText(wide);
  EXPECT_EQ(std::u16string(wide), u"VADA_SLOTIO\u00e4");
}

}  // namespace
}  // namespace velmora
