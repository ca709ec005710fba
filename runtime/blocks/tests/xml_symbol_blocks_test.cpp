// XMLGETSYBVALUE and XMLSETSYBVALUE over the path sample's variables:
// scalars, array elements, a pointer variable, STRINGs and members of
// complex variables, read and set as texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_test_support.h"
#include "codeimage/path_sample_image.h"
#include "std_test_vmdb.h"

namespace velmora {
namespace {

using tools::PathSample;

// STRING 4 the path, 5 the value, 6 an output of 80, 7 an output of 5; DINT 14 the result.
constexpr uint16_t kPath = 4;
constexpr uint16_t kValue = 5;
constexpr uint16_t kOut = 6;
constexpr uint16_t kShortOut = 7;
constexpr uint16_t kResult = 14;

// The sizes are appended in the order of kPath, kValue, kOut and kShortOut, so the 5 must stay
// last to belong to STRING 7.
tools::CodeImageBuilder SymbolImage() {
  tools::CodeImageBuilder b = PathSample::Builder();
  b.SetSizing(tools::ValueTable::kString, 8, 7, 0);
  b.AddStringSize(80).AddStringSize(80).AddStringSize(80).AddStringSize(5);
  return b;
}

class XmlSymbolBlocks : public ::testing::Test {
 protected:
  // Gives the sample's variables known values through their table positions, so that the tests can
  // compare what the blocks find by path. Levels[9] is filled because it is the last valid
  // element; Levels[10] must fail.
  void SetUp() override {
    ASSERT_TRUE(t.ok());
    t.Set<int32_t>(kTypeDint, PathSample::kPump1Index, 42);
    t.Set<int32_t>(kTypeDint, PathSample::kPointerTarget, -9);
    t.Set<int16_t>(kTypeInt, PathSample::kLevelsIndex + 9, 300);
    t.SetText(PathSample::kLabelIndex, "label text");
    const float temp = 2.5f;
    // Offset 0 of the second step is Rec.Steps[1].Temp. Copying bytes avoids any alignment demand
    // on the raw area.
    std::memcpy(Raw(PathSample::kRecSteps + PathSample::kStepSize + 0), &temp, 4);
    RecName()->len = 3;
    // Four bytes take the terminating zero along, while len counts 3.
    std::memcpy(RecName()->chars(), "abc", 4);
  }

  uint8_t* Raw(uint32_t offset) { return VmdbTableData(t.vmdb, kTableRawArea) + offset; }
  StringValue* RecName() { return reinterpret_cast<StringValue*>(Raw(PathSample::kRecName)); }

  // Calls the handler with the parameter count in the word before the parameters: {4, 5, 6}
  // becomes {3, 4, 5, 6} and the pointer passed is to the 4. A missing handler ends only this
  // function, so Get and Set then return their preset markers.
  void Run(const char* name, std::vector<uint16_t> words) {
    BlockHandler handler = testing::HandlerOf(name);
    ASSERT_NE(handler, nullptr) << name;
    words.insert(words.begin(), static_cast<uint16_t>(words.size()));
    handler(kBlockExecute, t.vmdb, nullptr, nullptr, words.data() + 1);
  }
  // The output starts as "stale", so an empty result proves that the block cleared it.
  std::string Get(const std::string& path, uint16_t out = kOut) {
    t.SetText(kPath, path.c_str());
    t.SetText(out, "stale");
    Run("XMLGETSYBVALUE", {kPath, kValue, out});
    return t.Text(out);
  }
  // The result starts at -7, which is neither success (1) nor failure (0), so either value must
  // come from the block.
  int32_t Set(const std::string& path, const std::string& value) {
    t.SetText(kPath, path.c_str());
    t.SetText(kValue, value.c_str());
    t.Set<int32_t>(kTypeDint, kResult, -7);
    Run("XMLSETSYBVALUE", {kPath, kValue, kOut, kResult});
    return t.Get<int32_t>(kTypeDint, kResult);
  }

  testing::TestVmdb t{SymbolImage()};
};

TEST_F(XmlSymbolBlocks, GetGivesTheValueAsText) {
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"Pump1", "42"},
      {"pump1", "42"},
      {"Levels[9]", "300"},
      {"P", "-9"},  // through the pointer
      {"Label", "label text"},
      {"Rec.Name", "abc"},
      {"Rec.Steps[1].Temp", "2.5"},
      {"Rec", ""},  // a complex variable gives nothing
      {"Rec.Steps[1]", ""},
      {"Nope", ""},
      {"", ""},
      {"Levels[10]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.path), c.text) << c.path;
  // "label text" has 10 characters and the output holds 5.
  EXPECT_EQ(Get("Label", kShortOut), "label") << "cut to the output's maximum length";
  EXPECT_EQ(Get("Pump1", kShortOut), "42");

  // The output may be the variable the path names.
  t.SetText(kPath, "Label");
  // Calls Run directly, since Get would first overwrite the label with "stale" and destroy the
  // value to be read.
  Run("XMLGETSYBVALUE", {kPath, kValue, PathSample::kLabelIndex});
  EXPECT_EQ(t.Text(PathSample::kLabelIndex), "label text");
}

TEST_F(XmlSymbolBlocks, SetWritesTheVariableFromText) {
  EXPECT_EQ(Set("Pump1", "12"), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, PathSample::kPump1Index), 12);
  EXPECT_EQ(Set("Levels[9]", "-5"), 1);
  EXPECT_EQ(t.Get<int16_t>(kTypeInt, PathSample::kLevelsIndex + 9), -5);
  EXPECT_EQ(Set("P", "77"), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, PathSample::kPointerTarget), 77);
  EXPECT_EQ(Set("Rec.Steps[1].Temp", "-0.75"), 1);
  float temp = 0;
  // Reads back the same bytes that SetUp filled with 2.5.
  std::memcpy(&temp, Raw(PathSample::kRecSteps + PathSample::kStepSize), 4);
  EXPECT_EQ(temp, -0.75f);
  EXPECT_EQ(Set("TON1.Q", "1"), 1);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, PathSample::kTonQIndex), 1);

  EXPECT_EQ(Set("Rec.Name", "a longer name"), 1);
  // The length must grow from 3 to 13 along with the characters.
  EXPECT_EQ(std::string(RecName()->chars(), RecName()->len), "a longer name");
  // 19 characters go into a STRING of 16; the cut still counts as success, so the result is 1.
  EXPECT_EQ(Set("Label", "0123456789abcdefXYZ"), 1);
  EXPECT_EQ(t.Text(PathSample::kLabelIndex), "0123456789abcdef") << "cut to the variable's maximum length";

  // A locked variable is written all the same.
  VmdbTableData(t.vmdb, kTableLockFlags)[PathSample::kPump1Index] |= kLock32Bit;
  EXPECT_EQ(Set("Pump1", "99"), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, PathSample::kPump1Index), 99);

  // Covers unknown names, whole complex variables, an empty path, an index one past the end and a
  // member of a scalar.
  for (const char* path : {"Nope", "Rec", "Rec.Steps", "", "Levels[10]", "Pump1.X"}) {
    EXPECT_EQ(Set(path, "5"), 0) << path;
  }
  // Pump1 still holds 99, so the refused path "Pump1.X" did not write its 5 to Pump1 itself.
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, PathSample::kPump1Index), 99);
}

}  // namespace
}  // namespace velmora
