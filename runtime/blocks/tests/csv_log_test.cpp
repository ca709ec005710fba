// LOGFILECSV: the line format of every type, the separator and decimal
// point, the edges, and every status; log groups the image bounds.
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "block_test_support.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/log_group_writer.h"
#include "foundation/program_dir.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "kovsdk/kovsim_program_dir.h"

namespace velmora {
namespace {

using tools::LogItem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parameters: BOOL 1 write, BOOL 2 create, DINT 1 group, STRING 0 file
// name, BOOL 3 done, DINT 2 status. Logged variables from index 10; the raw
// data area holds 64 bytes.
class CsvLog : public ::testing::Test {
 protected:
  CsvLog() : bench_(testing::HandlerOf("LOGFILECSV"), {32, 4, 80, 64}) {
    char pattern[] = "/tmp/velmora_csv.XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/log.csv";
    bench_.SetText(0, path_);
    bench_.status().csv_separator = ';';
    bench_.status().csv_decimal_point = '.';
  }
  ~CsvLog() override { std::filesystem::remove_all(dir_); }

  void Groups(const tools::LogGroupWriter& groups, uint32_t level = 13) {
    tools::CodeImageBuilder builder;
    builder.SetExtensionLevel(level);
    bench_.AttachCode(level >= 13 ? tools::BuildWithLogGroups(builder, groups) : builder.Build());
  }
  void Group(std::vector<LogItem> items) { Groups(tools::LogGroupWriter().AddGroup(std::move(items))); }

  void Run() { bench_.Execute({1, 2, 1, 0, 3, 2}); }
  // A rising write input, then the input back to FALSE.
  void WriteLine(int32_t group = 0) {
    bench_.SetDint(1, group);
    bench_.SetBool(1, true);
    Run();
    bench_.SetBool(1, false);
    done_ = bench_.Bool(3) != 0;
    status_ = bench_.Dint(2);
    Run();
  }
  std::string File() const { return ReadFile(path_); }

  tools::BlockBench bench_;
  std::string dir_;
  std::string path_;
  bool done_ = false;
  int32_t status_ = -1;
};

TEST_F(CsvLog, BoolDintRealWithSemicolonAndDecimalComma) {
  Group({{kTypeBool, 10}, {kTypeDint, 10}, {kTypeReal, 11}});
  bench_.SetBool(10, true);
  bench_.SetDint(10, -5);
  bench_.SetReal(11, 2.5f);
  bench_.status().csv_decimal_point = ',';
  WriteLine();
  EXPECT_TRUE(done_);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(File(), "\"1\";\"-5\";\"2,5\"\r\n");
  EXPECT_FALSE(bench_.Bool(3)) << "done shows for one execution";
}

TEST_F(CsvLog, EveryTypeHasItsText) {
  struct Case {
    uint16_t type;
    uint64_t bits;
    const char* text;
  };
  double tenth = 0.1;
  uint64_t tenth_bits;
  std::memcpy(&tenth_bits, &tenth, 8);
  const Case cases[] = {
      {kTypeBool, 2, "1"},
      {kTypeSint, 0xFF, "-1"},
      {kTypeUsint, 0xFF, "255"},
      {kTypeInt, 0x8000, "-32768"},
      {kTypeUint, 0xFFFF, "65535"},
      {kTypeDint, 0x80000000u, "-2147483648"},
      {kTypeDint, 0xFFFFFFFFu, "-1"},
      {kTypeUdint, 0xFFFFFFFFu, "4294967295"},
      {kTypeTime, 86399999, "86399999"},
      {kTypeLint, 1ull << 63, "-9223372036854775808"},
      {kTypeUlint, 1ull << 63, "9223372036854775808"},
      {kTypeLreal, tenth_bits, "0.1"},
      {kTypeReal, 0x7F800000u, "inf"},
      {kTypeReal, 0x3E800000u, "0.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove(path_);
    Group({{c.type, 12}});
    const uint16_t width = c.type == kTypeBool || c.type == kTypeSint || c.type == kTypeUsint ? 1
                           : c.type == kTypeInt || c.type == kTypeUint                     ? 2
                           : c.type == kTypeLint || c.type == kTypeUlint || c.type == kTypeLreal ? 8
                                                                                                 : 4;
    void* at = VarAddress(bench_.vmdb(), c.type, 12);
    ASSERT_NE(at, nullptr);
    std::memcpy(at, &c.bits, width);
    WriteLine();
    EXPECT_EQ(File(), std::string("\"") + c.text + "\"\r\n");
  }
}

// STRING values are written as they are, quotes and separators included;
// an empty one gives two quotes with nothing between.
TEST_F(CsvLog, StringsAndRawAreaItems) {
  bench_.SetText(1, "");
  bench_.SetText(2, "a;\"b\"");
  // Raw area: a DINT at the unaligned offset 5, a STRING[6] at 20.
  const int32_t raw_dint = -7;
  std::memcpy(bench_.raw() + 5, &raw_dint, 4);
  const uint8_t raw_text[] = {6, 2, 'h', 'i', 0};
  std::memcpy(bench_.raw() + 20, raw_text, sizeof raw_text);
  bench_.status().csv_separator = ',';
  Group({{kTypeString, 1}, {kTypeString, 2}, {kTypeDint, 0, 5}, {kTypeString, 0, 20}});
  WriteLine();
  EXPECT_TRUE(done_);
  EXPECT_EQ(File(), "\"\",\"a;\"b\"\",\"-7\",\"hi\"\r\n");
}

TEST_F(CsvLog, EdgesCreateAndAppend) {
  Group({{kTypeDint, 10}});
  bench_.SetDint(10, 1);
  WriteLine();
  bench_.SetDint(10, 2);
  bench_.SetBool(1, true);
  for (int i = 0; i < 3; ++i) Run();  // held TRUE: one line
  bench_.SetBool(1, false);
  Run();
  EXPECT_EQ(File(), "\"1\"\r\n\"2\"\r\n");

  // Create and write rising together: emptied, no line.
  bench_.SetBool(1, true);
  bench_.SetBool(2, true);
  Run();
  EXPECT_TRUE(bench_.Bool(3));
  EXPECT_EQ(bench_.Dint(2), 0);
  EXPECT_EQ(File(), "");
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(CsvLog, StatusCodes) {
  tools::LogGroupWriter groups;
  groups.AddGroup({{kTypeDint, 10}}).AddGroup({{kTypeDint, 10}, {6, 10}, {kTypeDint, 10}});
  Groups(groups);
  WriteLine(2);
  EXPECT_FALSE(done_);
  EXPECT_EQ(status_, 4) << "group number equal to G";
  WriteLine(-1);
  EXPECT_EQ(status_, 4) << "a negative number compares unsigned";
  EXPECT_EQ(File(), "") << "the file was opened, nothing written";

  WriteLine(1);
  EXPECT_FALSE(done_);
  EXPECT_EQ(status_, 5);
  EXPECT_EQ(File(), "\"0\";\"") << "a type code without text ends the line there";
  EXPECT_EQ(bench_.Dint(2), 0) << "the status shows for one execution";

  Group({{kTypeDint, 0, 62}});
  WriteLine();
  EXPECT_EQ(status_, 5) << "a raw value past the raw area";

  Groups(tools::LogGroupWriter().AddGroup({{kTypeDint, 10}}), 12);
  WriteLine();
  EXPECT_EQ(status_, 3) << "below extension level 13 there are no log tables";

  bench_.SetText(0, dir_ + "/no/such/folder.csv");
  WriteLine();
  EXPECT_EQ(status_, 2);
  bench_.SetBool(2, true);
  Run();
  EXPECT_EQ(bench_.Dint(2), 1);
  EXPECT_FALSE(bench_.Bool(3));
}

// A name resolves as every application path: a backslash separates
// folders, a relative name lies in the program directory.
TEST_F(CsvLog, RelativeNamesLieInTheProgramDirectory) {
  Group({{kTypeDint, 10}});
  ASSERT_TRUE(SetProgramDirectory(dir_.c_str()));
  std::filesystem::create_directory(dir_ + "/logs");
  bench_.SetText(0, "logs\\day.csv");
  WriteLine();
  EXPECT_TRUE(done_);
  EXPECT_EQ(ReadFile(dir_ + "/logs/day.csv"), "\"0\"\r\n");
  bench_.SetText(0, "");
  WriteLine();
  EXPECT_EQ(status_, 2) << "an empty name";
  ResetProgramDirectory();
}

// A full disk shows at the close of the buffered file: not written. The file
// size limit of the process stands in for the disk: one byte fits.
TEST_F(CsvLog, AFullDiskIsAFailure) {
  Group({{kTypeDint, 10}});
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit full = old;
  full.rlim_cur = 1;
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  WriteLine();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(done_);
  EXPECT_EQ(status_, 5);
}

// Group offsets, item lists and a section that the image does not hold.
TEST_F(CsvLog, GroupsOutsideTheImageAreNotRead) {
  tools::CodeImageBuilder builder;
  builder.SetExtensionLevel(13);
  tools::CodeImageLayout layout;
  std::vector<uint8_t> image =
      tools::BuildWithLogGroups(builder, tools::LogGroupWriter().AddGroup({{kTypeDint, 10}}), &layout);
  const uint32_t section = layout.extension_words[14];
  const uint32_t group = tools::ReadU32(image, section + 4);
  struct Patch {
    uint32_t at;
    uint32_t value;
    bool wide;
  };
  const Patch patches[] = {
      {section + 4, 0xFFFFFFF0u, true},                          // the group's offset
      {section + 4, static_cast<uint32_t>(image.size() - 4), true},  // a group header cut by the end
      {group, 0xFFFF, false},                                    // more items than the image holds
  };
  for (const Patch& patch : patches) {
    std::vector<uint8_t> broken = image;
    if (patch.wide) {
      tools::PatchU32(broken, patch.at, patch.value);
    } else {
      tools::PatchU16(broken, patch.at, static_cast<uint16_t>(patch.value));
    }
    bench_.AttachCode(broken);
    WriteLine();
    EXPECT_EQ(status_, 3) << patch.at;
  }
}

TEST_F(CsvLog, ForcedOutputsKeepTheirValue) {
  Group({{kTypeDint, 10}});
  bench_.Lock(3, kLock8Bit);
  bench_.Lock(2, kLock32Bit);
  bench_.SetDint(2, 42);
  WriteLine();
  EXPECT_EQ(File(), "\"0\"\r\n");
  EXPECT_FALSE(done_);
  EXPECT_EQ(status_, 42);
}

}  // namespace
}  // namespace velmora
