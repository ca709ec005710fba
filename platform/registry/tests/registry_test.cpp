/*
 * Checks the registry through its own calls, through kov_RegSave and against the hive file on
 * disk. The registry is global to the process, so the fixture gives each test its own controller
 * root and calls Reload around it to drop loaded keys and open handles. Within a test, another
 * Reload makes the next use read the file again, which is how saved and damaged files are told
 * apart from what memory holds. The last test needs no hive and looks at the recorded calls
 * instead.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_sim.h"
#include "program_console.h"

namespace velmora::registry {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel out of each other's directory.
    root_ = fs::temp_directory_path() /
            ("registry-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("VELMORA_CONTROLLER_ROOT", root_.c_str(), 1);
    // Must follow setenv: a registry that is already loaded would not look at the new root.
    Reload();
  }
  void TearDown() override {
    Reload();
    unsetenv("VELMORA_CONTROLLER_ROOT");
    fs::remove_all(root_);
  }
  // A file that cannot be opened reads as an empty string.
  static std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  static void SetText(Key key, const std::wstring& name, const std::wstring& text, bool terminated) {
    std::string bytes = Utf16Bytes(text);
    if (terminated) bytes.append(2, '\0');
    ASSERT_EQ(SetValue(key, name, kTypeString, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size())),
              kSuccess);
  }
  fs::path root_;
};

TEST_F(RegistryTest, TextValuesKeepTheirExactBytesAndShortBuffersAreToldTheLength) {
  Key key = 0;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, L"HARDWARE\\MODULETYPE", &key), kSuccess);
  SetText(key, L"HWID", L"TQ2-x", true);
  SetText(key, L"Bare", L"ab", false);
  ASSERT_EQ(CloseKey(key), kSuccess);

  // Read-only, spelt in another letter case, with a doubled separator.
  ASSERT_EQ(OpenKey(Root::kLocalMachine, L"\\hardware\\\\ModuleType", kRead, &key), kSuccess);
  uint32_t type = 0, size = 0;
  ASSERT_EQ(QueryValue(key, L"hwid", &type, nullptr, &size), kSuccess);
  EXPECT_EQ(type, kTypeString);
  EXPECT_EQ(size, 12u) << "five characters and the terminator, two bytes each";

  uint8_t buffer[64];
  // The value contains zero bytes, so a filler other than zero is needed to show which bytes were
  // written.
  std::memset(buffer, 0xAA, sizeof buffer);
  // One byte less than the value's 12, the largest size that must still be refused.
  size = 11;
  EXPECT_EQ(QueryValue(key, L"HWID", &type, buffer, &size), kMoreData);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(buffer[0], 0xAA) << "nothing copied into a short buffer";
  size = sizeof buffer;
  ASSERT_EQ(QueryValue(key, L"HWID", &type, buffer, &size), kSuccess);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(FromUtf16Bytes(buffer, size), L"TQ2-x");
  EXPECT_EQ(buffer[12], 0xAA) << "nothing beyond the value";
  size = sizeof buffer;
  ASSERT_EQ(QueryValue(key, L"Bare", &type, buffer, &size), kSuccess);
  EXPECT_EQ(size, 4u) << "no terminator added";

  EXPECT_EQ(QueryValue(key, L"Missing", &type, buffer, &size), kFileNotFound);
  const uint8_t byte = 1;
  EXPECT_EQ(SetValue(key, L"HWID", kTypeBinary, &byte, 1), kAccessDenied) << "opened for reading only";
  EXPECT_EQ(CloseKey(key), kSuccess);
  EXPECT_EQ(CloseKey(key), kInvalidHandle);
  // key still holds the closed number. Numbers are counted upwards and not handed out again at
  // once, so it names no other key.
  EXPECT_EQ(QueryValue(key, L"HWID", &type, buffer, &size), kInvalidHandle);

  EXPECT_EQ(OpenKey(Root::kLocalMachine, L"HARDWARE\\Other", kRead, &key), kFileNotFound);
  // OpenLocked zeroes the result before it looks, so a failed open does not leave the old number
  // behind.
  EXPECT_EQ(key, 0u);
  ASSERT_EQ(OpenKey(Root::kLocalMachine, L"HARDWARE", kRead | kWrite, &key), kSuccess) << "parents were created";
  // A tab separates the fields of a value line, so such a name could not be read back from the
  // hive file.
  EXPECT_EQ(SetValue(key, L"tab\tname", kTypeBinary, &byte, 1), kInvalidParameter);
  CloseKey(key);
}

TEST_F(RegistryTest, ASavedHiveComesBackWholeAndNothingReachesTheFileBeforeTheSave) {
  Key key = 0;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, L"init", &key), kSuccess);
  SetText(key, L"Launch80", L"\\System_Disk\\Velmora\\Velmora.exe", true);
  const std::string blank(40, '\0');  // an emptied entry keeps its length
  ASSERT_EQ(SetValue(key, L"Launch81", kTypeString, reinterpret_cast<const uint8_t*>(blank.data()), 40), kSuccess);
  // Null data is accepted only together with size 0.
  ASSERT_EQ(SetValue(key, L"Launch82", kTypeString, nullptr, 0), kSuccess);
  // Folding changes ASCII letters only, so the query below has to spell the accented letters
  // exactly as here.
  SetText(key, L"Ünïcode \U0001F600", L"\U0001F600", false);
  CloseKey(key);
  EXPECT_FALSE(fs::exists(HiveFile(Root::kLocalMachine)));

  // Only the local machine root can be saved; the refusal comes first so that it cannot be hidden
  // by a good save.
  EXPECT_EQ(kov_RegSave(L"HKEY_CURRENT_USER"), 0);
  ASSERT_EQ(kov_RegSave(L"HKEY_LOCAL_MACHINE"), 1);
  // Without this the queries below would be answered from memory and prove nothing about the file.
  Reload();

  ASSERT_EQ(OpenKey(Root::kLocalMachine, L"INIT", kRead, &key), kSuccess);
  uint8_t buffer[520];
  uint32_t type = 0, size = sizeof buffer;
  ASSERT_EQ(QueryValue(key, L"Launch80", &type, buffer, &size), kSuccess);
  EXPECT_EQ(FromUtf16Bytes(buffer, size), L"\\System_Disk\\Velmora\\Velmora.exe");
  size = sizeof buffer;
  ASSERT_EQ(QueryValue(key, L"launch81", &type, buffer, &size), kSuccess);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), blank);
  size = sizeof buffer;
  ASSERT_EQ(QueryValue(key, L"Launch82", &type, buffer, &size), kSuccess);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, kTypeString);
  size = sizeof buffer;
  ASSERT_EQ(QueryValue(key, L"Ünïcode \U0001F600", &type, buffer, &size), kSuccess);
  // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
  // give DE00, two bytes each.
  EXPECT_EQ(size, 4u) << "a surrogate pair";
  EXPECT_EQ(FromUtf16Bytes(buffer, size), L"\U0001F600");
  CloseKey(key);
}

// A FIFO at the name is refused at once, never waited on, and kept as the
// damaged file is.
TEST_F(RegistryTest, AHiveFileThatCannotBeReadLeavesTheRegistryEmptyAndIsNeverOverwritten) {
  // The header and the key line are valid and the digits even in number; only the x is wrong. The
  // key init has been added by then, so finding it absent later shows that the partial result was
  // dropped.
  const std::string damaged = "velmora registry 1\n[init]\n\tLaunch80\t1\t5x00\n";
  const struct {
    const char* what;
    void (*plant)(const std::string& hive, const std::string& damaged);
    const char* reported;
    fs::file_type kept;
  } cases[] = {
      {"damaged", [](const std::string& hive, const std::string& text) { std::ofstream(hive, std::ios::binary) << text; },
       "(not a hive file)", fs::file_type::regular},
      {"a FIFO", [](const std::string& hive, const std::string&) { ASSERT_EQ(mkfifo(hive.c_str(), 0644), 0); },
       "(not a regular file)", fs::file_type::fifo},
  };
  const std::string hive = HiveFile(Root::kLocalMachine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reload();
    // mkfifo fails on an existing name, so the file of the case before has to go.
    fs::remove(hive);
    c.plant(hive, damaged);
    // Empties the console, so that the next take holds only what the first use of the registry
    // reports.
    testing_support::TakeProgramConsole();
    Key key = 0;
    EXPECT_EQ(OpenKey(Root::kLocalMachine, L"init", kRead, &key), kFileNotFound);
    // On the program's console, which no caller waits on.
    const std::string reported = testing_support::TakeProgramConsole();
    EXPECT_TRUE(reported.starts_with("E registry: hive file ")) << reported;
    EXPECT_NE(reported.find(hive), std::string::npos) << reported;
    EXPECT_NE(reported.find(c.reported), std::string::npos) << reported;
    // The registry still works in memory, so the save that follows has a key to write and must
    // refuse because of the file.
    ASSERT_EQ(CreateKey(Root::kLocalMachine, L"init", &key), kSuccess);
    CloseKey(key);
    EXPECT_EQ(kov_RegSave(L"HKEY_LOCAL_MACHINE"), 0);
    // Looks at the type without opening the file; opening a FIFO to read would wait for a writer,
    // which is why the text is compared for the regular file only.
    EXPECT_EQ(fs::symlink_status(hive).type(), c.kept);
    if (c.kept == fs::file_type::regular) {
      EXPECT_EQ(FileText(hive), damaged);
    }
  }
}

TEST_F(RegistryTest, RebootIsRecordedOnly) {
  char calls[64];
  // Discards calls recorded earlier, so that the second take shows the reboot alone.
  kovsim_TakeCalls(calls, sizeof calls);
  EXPECT_EQ(kov_Reboot(), 1);
  kovsim_TakeCalls(calls, sizeof calls);
  EXPECT_STREQ(calls, "Reboot\n");
}

}  // namespace
}  // namespace velmora::registry
