#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/program_dir.h"
#include "kovsdk/kovsim_program_dir.h"
#include "supervisor/runtime_config.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-config-XXXXXX";
    dir_ = mkdtemp(pattern);
    SetProgramDirectory(dir_.c_str());
  }
  void TearDown() override {
    ResetProgramDirectory();
    fs::remove_all(dir_);
  }
  std::string Path() const { return dir_ + "/Config.bin"; }
  void WriteFile(const std::vector<uint8_t>& bytes) {
    std::ofstream(Path(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::vector<uint8_t> ReadFile() {
    std::ifstream in(Path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string dir_;
};

std::vector<uint8_t> Record(uint16_t port, const char* name) {
  std::vector<uint8_t> bytes(52, 0);
  bytes[0] = 192;
  std::strcpy(reinterpret_cast<char*>(bytes.data() + 16), name);
  bytes[50] = static_cast<uint8_t>(port);
  bytes[51] = static_cast<uint8_t>(port >> 8);
  return bytes;
}

TEST_F(RuntimeConfigTest, FileSizesAsStoredByEarlierRuntimes) {
  struct Case {
    size_t size;
    uint16_t port;
    const char* name;
    size_t size_after;
  } cases[] = {
      {0, 1100, "Retain", 52},   // empty: defaults written
      {50, 1100, "Plant", 52},   // short: the port comes from the defaults, the file is completed
      {52, 1234, "Plant", 52},
      {60, 1234, "Plant", 60},   // longer: read up to 52, never cut
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Record(1234, "Plant");
    bytes.resize(c.size, 0xEE);
    WriteFile(bytes);
    LoadRuntimeConfig();
    EXPECT_EQ(GetConfiguredWorkbenchPort(), c.port) << c.size;
    char name[40];
    GetRetainFileBaseName(name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.size;
    EXPECT_EQ(ReadFile().size(), c.size_after) << c.size;
  }
}

TEST_F(RuntimeConfigTest, MissingFileIsCreatedWithDefaults) {
  LoadRuntimeConfig();
  const std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 52u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 16)), "Retain");
  EXPECT_EQ(file[50] | file[51] << 8, 1100);
}

// A link left at the settings' temporary name, pointing outside: replaced,
// never written through.
TEST_F(RuntimeConfigTest, ALinkAtTheTemporaryNameIsNotFollowed) {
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
  SetActiveWorkbenchPort(GetConfiguredWorkbenchPort());
  SetPortChangedFlag(0);
  SetWorkbenchPort(502);
  std::vector<uint8_t> file = ReadFile();
  EXPECT_EQ(file[50], 0xF6);
  EXPECT_EQ(file[51], 0x01);
  EXPECT_EQ(file[0], 192) << "other fields untouched";
  EXPECT_EQ(GetActiveWorkbenchPort(), 1234) << "takes effect at the next start";
  EXPECT_EQ(GetPortChangedFlag(), 1u);

  SetRetainFileBaseName("Boiler");
  file = ReadFile();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 16), 6), "Boiler");
  for (int i = 22; i <= 48; ++i) EXPECT_EQ(file[i], 0) << i;
  EXPECT_EQ(GetRetainNameChangedFlag(), 1u);
}

TEST_F(RuntimeConfigTest, RetainNameAlwaysEndsInsideItsField) {
  // A long name is cut to 32 characters; a stored name without NUL is ended.
  SetRetainFileBaseName(std::string(40, 'x').c_str());
  char name[64];
  GetRetainFileBaseName(name, sizeof name);
  EXPECT_EQ(std::strlen(name), 32u);

  std::vector<uint8_t> bytes = Record(1100, "");
  std::memset(bytes.data() + 16, 'y', 34);  // runs over the pad byte
  WriteFile(bytes);
  LoadRuntimeConfig();
  GetRetainFileBaseName(name, sizeof name);
  EXPECT_EQ(std::strlen(name), 32u);
}

TEST_F(RuntimeConfigTest, LanSettingsOfAnUnknownLinkLeaveTheOutputAlone) {
  uint32_t out[2] = {7, 8};
  GetLanSetting(3, out);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], 8u);
  WriteFile(Record(1100, "R"));
  LoadRuntimeConfig();
  GetLanSetting(1, out);
  EXPECT_EQ(out[0], 192u);
  EXPECT_EQ(out[1], 0u);
}

}  // namespace
}  // namespace velmora
