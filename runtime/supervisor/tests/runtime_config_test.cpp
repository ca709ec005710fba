/*
 * Checks how the runtime settings are loaded from Config.bin, defaulted, changed and written back.
 * Each test gets a fresh program directory and collects the trace text, so it can compare what the
 * getters answer, what the file holds and what was reported. Loading fills settings shared by the
 * whole process, and the setters change both those and the file. A test therefore loads before it
 * relies on file values, and clears the collected text before the step whose trace it compares.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "kovsdk/kovsim_program_dir.h"
#include "supervisor/runtime_config.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// CaptureTrace is a plain function with no state of its own, so the text gathers here. There is no
// lock, as these tests start no threads.
std::string traced;
void CaptureTrace(const char* text) { traced += text; }

class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/velmora-config-XXXXXX";
    dir_ = mkdtemp(pattern);
    SetProgramDirectory(dir_.c_str());
    traced.clear();
    SetTraceOutput(&CaptureTrace);
  }
  // The trace output and the program directory are set back before the folder goes, so nothing
  // later refers to this test's capture or path.
  void TearDown() override {
    SetTraceOutput(&TraceToStandardError);
    ResetProgramDirectory();
    fs::remove_all(dir_);
  }
  std::string Path() const { return dir_ + "/Config.bin"; }
  void WriteFile(const std::vector<uint8_t>& bytes) {
    std::ofstream(Path(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A file that cannot be opened reads as empty, so the callers also check the size or the
  // contents.
  std::vector<uint8_t> ReadFile() {
    std::ifstream in(Path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string dir_;
};

// n may exceed the size: the result is then all the bytes.
std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, size_t n) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))};
}

// Builds a sound 52-byte file: LAN settings in bytes 0 to 15, the name in 16 to 48, a pad byte at
// 49 and the port in 50 and 51, low byte first. Port 1234 is 0x04D2, stored as D2 04. The name may
// have at most 32 characters, or its NUL leaves the field.
std::vector<uint8_t> Record(uint16_t port, const char* name) {
  std::vector<uint8_t> bytes(52, 0);
  bytes[0] = 192;
  std::strcpy(reinterpret_cast<char*>(bytes.data() + 16), name);
  bytes[50] = static_cast<uint8_t>(port);
  bytes[51] = static_cast<uint8_t>(port >> 8);
  return bytes;
}

// The file has no header, version or checksum: what shows damage is its size
// and its values. A sound file is used as it stands; a short one is completed
// with the defaults; a value that cannot be used gives way to its default in
// memory only. Every default taken is traced.
TEST_F(RuntimeConfigTest, AFileIsUsedAsFarAsItCanBeAndEveryDefaultTakenIsTraced) {
  const std::string at = "\"" + Path() + "\": ";
  const std::string completed = " from the defaults, the file is completed with them\n";
  const std::string kept = " (the file keeps its bytes)\n";
  std::vector<uint8_t> longer = Record(1234, "Plant");
  longer.resize(60, 0xEE);
  std::vector<uint8_t> unended = Record(1234, "");
  // Fills bytes 16 to 49, so there is no NUL before the port, which stays 1234 and must still be
  // used.
  std::memset(unended.data() + 16, 'y', 34);  // runs over the pad byte
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint16_t port;
    const char* name;
    size_t kept_bytes;  // of the file as it was, still in it afterwards
    std::string trace;
  } cases[] = {
      {"sound", Record(1234, "Plant"), 1234, "Plant", 52, ""},
      {"longer: read up to 52, never cut", longer, 1234, "Plant", 60, ""},
      {"empty", {}, 1100, "Retain", 0,
       at + "0 of its 52 bytes; LAN 1 address, LAN 1 mask, LAN 2 address, LAN 2 mask, retain file base name, "
            "workbench port" + completed},
      {"short of the port", Prefix(Record(1234, "Plant"), 50), 1100, "Plant", 50,
       at + "50 of its 52 bytes; workbench port" + completed},
      {"ending inside the port", Prefix(Record(1234, "Plant"), 51), 1100, "Plant", 50,
       at + "51 of its 52 bytes; workbench port" + completed},
      {"ending inside the name", Prefix(Record(1234, "Plant"), 30), 1100, "Retain", 16,
       at + "30 of its 52 bytes; retain file base name, workbench port" + completed},
      {"port 0", Record(0, "Plant"), 1100, "Plant", 52,
       at + "workbench port 0 would leave the controller without a workbench port; the default 1100 is used" + kept},
      {"a name that does not end", unended, 1234, "Retain", 52,
       at + "the retain file base name does not end within its 33 bytes; the default \"Retain\" is used" + kept},
      // Checked as the export checks it, and said at start.
      {"a name with a path part", Record(1234, "../evil"), 1234, "Retain", 52,
       at + "the retain file base name \"../evil\" names no file of the program directory; the default \"Retain\" "
            "is used" + kept},
      {"a name with a line end and a separator", Record(1234, "a\nb\\c"), 1234, "Retain", 52,
       at + "the retain file base name \"a?b\\c\" names no file of the program directory; the default \"Retain\" "
            "is used" + kept},
      {"an empty name", Record(1234, ""), 1234, "Retain", 52,
       at + "the retain file base name \"\" names no file of the program directory; the default \"Retain\" is used" +
           kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.bytes);
    // The settings outlive each round, so every case depends on the load replacing what the
    // previous one left.
    traced.clear();
    LoadRuntimeConfig();
    EXPECT_EQ(GetConfiguredWorkbenchPort(), c.port);
    char name[40];
    GetRetainFileBaseName(name, sizeof name);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(traced, c.trace);
    const std::vector<uint8_t> file = ReadFile();
    EXPECT_EQ(file.size(), std::max<size_t>(c.bytes.size(), 52));
    // A field that is cut short counts as missing as a whole. A file of 30 bytes ends inside the
    // name, so only the 16 bytes before it are kept; one of 51 bytes keeps 50.
    EXPECT_EQ(Prefix(file, c.kept_bytes), Prefix(c.bytes, c.kept_bytes));
    if (c.bytes.size() < 52) {
      // 1100 is 0x044C, stored as 4C 04. In the 51-byte case the file still had D2 from port 1234;
      // joined with the default's high byte 04 it would read as 1234 again and hide the damage.
      EXPECT_EQ(file[50] | file[51] << 8, 1100) << "completed with the default port, never a mix";
      traced.clear();
      LoadRuntimeConfig();
      EXPECT_EQ(traced, "") << "the completed file is sound";
    }
  }
}

// Whatever cannot be read is left for the operator to look at, never
// replaced; a change that cannot be stored is traced and holds in memory.
TEST_F(RuntimeConfigTest, FilesThatCannotBeReadOrWrittenAreTracedAndLeftAlone) {
  const std::string at = "\"" + Path() + "\": ";
  // A folder under the file's name exists but cannot be read, which must not be treated like a
  // missing file that may be created.
  fs::create_directory(Path());
  LoadRuntimeConfig();
  EXPECT_EQ(traced, at + "cannot be read (not a regular file); the defaults are used and the file is left as it is\n");
  EXPECT_EQ(GetConfiguredWorkbenchPort(), 1100);
  EXPECT_TRUE(fs::is_directory(Path()));

  traced.clear();
  // A setter reads the file before it rewrites it, so this fails at the read. The new port and the
  // changed flag still take effect in memory.
  SetWorkbenchPort(502);
  EXPECT_EQ(traced, at + "the workbench port 502 is not stored (cannot read the file: not a regular file); it holds "
                         "until the runtime ends\n");
  EXPECT_EQ(GetConfiguredWorkbenchPort(), 502);
  EXPECT_EQ(GetPortChangedFlag(), 1u);

  // A folder at the temporary name keeps the file from being written.
  fs::remove(Path());
  fs::create_directory(Path() + ".tmp");
  traced.clear();
  LoadRuntimeConfig();
  EXPECT_EQ(traced, at + "cannot be created (Is a directory); the defaults are used\n");
  // Writes straight to the final name, so the folder at the temporary name does not hinder it. The
  // setter below can then read the file and fails only when writing.
  WriteFile(Record(1234, "Plant"));
  LoadRuntimeConfig();
  traced.clear();
  SetRetainFileBaseName("Boiler\nVelmora: stopped");  // shown so that it forges no trace line
  EXPECT_EQ(traced, at + "the retain file base name \"Boiler?Velmora: stopped\" is not stored (cannot write the "
                         "file: Is a directory); it holds until the runtime ends\n");
  EXPECT_EQ(ReadFile(), Record(1234, "Plant"));
  // Only a load creates a missing file. A setter that finds none reports it and leaves the
  // directory without one.
  fs::remove(Path());
  traced.clear();
  SetWorkbenchPort(503);
  EXPECT_EQ(traced, at + "the workbench port 503 is not stored (cannot read the file: No such file or directory); "
                         "it holds until the runtime ends\n");
}

TEST_F(RuntimeConfigTest, MissingFileIsCreatedWithDefaults) {
  LoadRuntimeConfig();
  const std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 52u);
  // The string ends at the first NUL, so this also shows that the default name is ended in the
  // file.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 16)), "Retain");
  EXPECT_EQ(file[50] | file[51] << 8, 1100);
}

// A link left at the settings' temporary name, pointing outside: replaced,
// never written through.
TEST_F(RuntimeConfigTest, ALinkAtTheTemporaryNameIsNotFollowed) {
  // Stands next to the test's directory, which is what TearDown removes, so the test has to delete
  // it itself.
  const std::string outside = dir_ + "-outside";
  std::ofstream(outside) << "outside";
  fs::create_symlink(outside, Path() + ".tmp");
  LoadRuntimeConfig();
  EXPECT_EQ(fs::file_size(outside), 7u);
  fs::remove(outside);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path())));
  EXPECT_EQ(ReadFile().size(), 52u);
}

TEST_F(RuntimeConfigTest, SettersRewriteOnlyTheirField) {
  WriteFile(Record(1234, "Plant"));
  LoadRuntimeConfig();
  // Takes the part of a runtime start: the loaded port 1234 becomes the active one, and the flag
  // is cleared because an earlier test may have left it set.
  SetActiveWorkbenchPort(GetConfiguredWorkbenchPort());
  SetPortChangedFlag(0);
  SetWorkbenchPort(502);
  std::vector<uint8_t> file = ReadFile();
  // 502 is 0x01F6, low byte first.
  EXPECT_EQ(file[50], 0xF6);
  EXPECT_EQ(file[51], 0x01);
  EXPECT_EQ(file[0], 192) << "other fields untouched";
  EXPECT_EQ(GetActiveWorkbenchPort(), 1234) << "takes effect at the next start";
  EXPECT_EQ(GetPortChangedFlag(), 1u);

  SetRetainFileBaseName("Boiler");
  file = ReadFile();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 16), 6), "Boiler");
  // "Boiler" takes bytes 16 to 21; the rest of the 33-byte field must be zero, so no remains of an
  // earlier name stay behind the new one.
  for (int i = 22; i <= 48; ++i) EXPECT_EQ(file[i], 0) << i;
  EXPECT_EQ(GetRetainNameChangedFlag(), 1u);
}

TEST_F(RuntimeConfigTest, RetainNameAlwaysEndsInsideItsField) {
  // A long name is cut to 32 characters; a stored name without NUL is ended.
  SetRetainFileBaseName(std::string(40, 'x').c_str());
  // Larger than the name field, so the cut to 32 characters comes from the setting and not from
  // this buffer.
  char name[64];
  GetRetainFileBaseName(name, sizeof name);
  EXPECT_EQ(std::strlen(name), 32u);

  std::vector<uint8_t> bytes = Record(1100, "");
  std::memset(bytes.data() + 16, 'y', 34);  // runs over the pad byte
  WriteFile(bytes);
  LoadRuntimeConfig();
  GetRetainFileBaseName(name, sizeof name);
  EXPECT_STREQ(name, "Retain") << "a damaged name is not used";
}

TEST_F(RuntimeConfigTest, LanSettingsOfAnUnknownLinkLeaveTheOutputAlone) {
  // Values that no load would leave here by chance show whether the call for link 3 wrote
  // anything.
  uint32_t out[2] = {7, 8};
  GetLanSetting(3, out);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], 8u);
  WriteFile(Record(1100, "R"));
  LoadRuntimeConfig();
  GetLanSetting(1, out);
  // The address is the first 4 bytes of the record, 192 0 0 0, read low byte first; the mask
  // behind it is zero.
  EXPECT_EQ(out[0], 192u);
  EXPECT_EQ(out[1], 0u);
}

}  // namespace
}  // namespace velmora
