/*
 * Checks ProfileLookup, which searches an ini file for a key in a section and, when a parameter
 * store is attached, asks the store first. Each test writes its own settings file into a temporary
 * directory and compares the return value together with the output text. A failed lookup returns 0
 * and gives the key itself as output, so both parts matter.
 */
#include "vm/profile_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "param_store_writer.h"
#include "std_test_vmdb.h"
#include "vm/param_store.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class ProfileLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/profile_lookup_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(t_.ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content) {
    const std::string path = (dir_ / "settings.ini").string();
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // path is returned. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // {found, output}
  std::pair<int, std::string> Lookup(const std::string& path, const char* section, const char* key,
                                     uint16_t size = 64) {
    char out[300];
    // The filler and the final terminator keep the result a valid string even if the lookup writes
    // nothing.
    std::memset(out, '#', sizeof out);
    out[sizeof out - 1] = '\0';
    const int found = ProfileLookup(t_.vmdb, path.c_str(), section, key, out, size);
    return {found, out};
  }

  fs::path dir_;
  testing::TestVmdb t_;
};

TEST_F(ProfileLookupTest, KeysAreFoundInTheirSectionCaseBlindAndUntrimmed) {
  const std::string path = Write(
      "; comment\n[Net]\nPort=abc\nHost = x\n Mask=1\nBlank= with blanks \r\n[A]\nX=1\n[B]junk\nX=2\nY\nCRLF=v\r\n");
  // Names match without regard to case, but blanks count: "Host = x" defines a key ending in a
  // blank, so Host is not found. Values keep their blanks and lose only the line end, and text
  // after the closing bracket of a section is ignored.
  const struct {
    const char* section;
    const char* key;
    int found;
    const char* output;
  } cases[] = {
      {"net", "port", 1, "abc"},  {"NET", "PORT", 1, "abc"},    {"Net", "Host", 0, "Host"},
      {"Net", "Mask", 0, "Mask"}, {"Net", "Blank", 1, " with blanks "}, {"A", "X", 1, "1"},
      {"B", "X", 1, "2"},         {"A", "Port", 0, "Port"},     {"Nowhere", "X", 0, "X"},
      {"B", "CRLF", 1, "v"},      {"B", "Y", 0, "Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(Lookup(path, c.section, c.key), std::make_pair(c.found, std::string(c.output)));
  }
}

TEST_F(ProfileLookupTest, TheOutputIsCutOrLeftAloneAndAMissingFileFindsNothing) {
  const std::string path = Write("[S]\nK=abcdef\n");
  // A size of 4 leaves three characters and the terminator.
  EXPECT_EQ(Lookup(path, "S", "K", 4), std::make_pair(1, std::string("abc")));
  char untouched[8] = "keep";
  // With size 0 nothing is written, yet the return value still tells whether the key exists.
  EXPECT_EQ(ProfileLookup(t_.vmdb, path.c_str(), "S", "K", untouched, 0), 1);
  EXPECT_STREQ(untouched, "keep");
  EXPECT_EQ(ProfileLookup(t_.vmdb, path.c_str(), "S", "Q", untouched, 0), 0);
  EXPECT_EQ(Lookup((dir_ / "missing.ini").string(), "S", "K"), std::make_pair(0, std::string("K")));
}

TEST_F(ProfileLookupTest, LongLinesContinueInTheNextRead) {
  // 300 characters: the first 255 are one read, the rest the next "line".
  const std::string path = Write("[S]\n" + std::string(255, 'z') + "K=tail\nL=" + std::string(300, 'v') + "\n");
  EXPECT_EQ(Lookup(path, "S", "K"), std::make_pair(1, std::string("tail")));
  // "L=" and 253 characters fill the first read of 255; the other 47 fall into the next. The
  // output has room for 300, so it is not what cuts the value.
  const auto [found, value] = Lookup(path, "S", "L", 300);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(value, std::string(253, 'v')) << "a value is what one read of 255 holds after the key";
}

TEST_F(ProfileLookupTest, StringParametersOfTheStoreComeFirst) {
  // File and store hold different values for the same keys, so the output shows which one
  // answered.
  const std::string path = Write("[S]\n/Plant/Name=File\n/Plant/Count=File2\n");
  testing::ParamStoreWriter w;
  const uint32_t plant = w.Folder(0, "Plant");
  w.String(plant, "Name", "Oven", 20);
  w.Dint(plant, "Count", 3);
  std::vector<uint8_t> bytes = w.Bytes();
  ParamTree tree{bytes.data(), static_cast<uint32_t>(bytes.size())};
  EXPECT_EQ(Lookup(path, "S", "/Plant/Name"), std::make_pair(1, std::string("File"))) << "no store attached";
  SetParamTree(t_.vmdb, &tree);
  EXPECT_EQ(Lookup(path, "S", "/Plant/Name"), std::make_pair(1, std::string("Oven")));
  EXPECT_EQ(Lookup((dir_ / "missing.ini").string(), "S", "/Plant/Name"), std::make_pair(1, std::string("Oven")))
      << "the file is not needed";
  EXPECT_EQ(Lookup(path, "S", "/Plant/Count"), std::make_pair(1, std::string("File2"))) << "a DINT: the file";
  // The tree is local to this test while t_ lives on in the fixture, so it is detached before it
  // goes away.
  SetParamTree(t_.vmdb, nullptr);
}

}  // namespace
}  // namespace velmora
