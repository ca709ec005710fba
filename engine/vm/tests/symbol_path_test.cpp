/*
 * Turns textual paths such as Rec.Steps[2].Temp into an address and a type code, and lists the
 * elementary members of a complex variable. ResolveSymbolPath accepts only elementary end points,
 * ResolveSymbolPathTyped also takes complex ones and gives their type text, and DescribeSymbolPath
 * writes eight bytes instead of an address. The SymbolPathTest cases run on the PathSample image
 * and compare with addresses worked out from its offsets. The SymbolPathHostile cases use images
 * whose type texts are false or absent, where paths that depend on them must fail with cleared
 * outputs.
 */
#include "vm/symbol_path.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "codeimage/path_sample_image.h"
#include "foundation/symbol_table.h"
#include "std_test_vmdb.h"

namespace velmora {
namespace {

using testing::TestVmdb;
using tools::PathSample;

using Description = std::array<uint8_t, 8>;

class SymbolPathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t.ok()); }

  // The members of Rec, M, Pair and Long are checked by byte offset into the raw area; plain
  // variables, and TON1.Q too, are found in the value tables through Typed.
  uint8_t* Raw(uint32_t offset) { return VmdbTableData(t.vmdb, kTableRawArea) + offset; }
  void* Typed(uint16_t type, uint16_t index) { return VarAddress(t.vmdb, type, index); }

  void* Resolve(std::string_view path, uint8_t* type) { return ResolveSymbolPath(t.vmdb, path, type); }
  Description Describe(std::string_view path, int* result = nullptr) {
    Description d;
    // A full 0xEE pattern means that all eight bytes have to be written, also on failure, where
    // the expected description is all zero.
    d.fill(0xEE);
    const int r = DescribeSymbolPath(t.vmdb, path, d.data());
    if (result != nullptr) *result = r;
    return d;
  }

  TestVmdb t{PathSample::Builder()};
};

TEST_F(SymbolPathTest, PathsResolveToTheElementaryValueAndItsType) {
  // M has rows of four DINTs, so M[1,2] is element 1 * 4 + 2 = 6 at byte 24 and M[2,3] is element
  // 11 at byte 44. An index left out after the comma counts as 0, which puts M[1,] at byte 16.
  const struct {
    std::string path;
    // Inside a step, Limits follows the 4-byte Temp and has rows of two INTs: Limits[1,0] is
    // element 2, 4 bytes into the array. In Pair, B starts after the 4-byte A, so B[1] is at byte
    // 5.
    void* address;
    // P is a pointer: its path gives the address of the DINT it points to, and the type is 0x82,
    // the DINT code 2 with bit 7 set.
    uint8_t type;
  } cases[] = {
      {"Pump1", Typed(kTypeDint, PathSample::kPump1Index), kTypeDint},
      {"PUMP1", Typed(kTypeDint, PathSample::kPump1Index), kTypeDint},
      {"Levels[9]", Typed(kTypeInt, PathSample::kLevelsIndex + 9), kTypeInt},
      {"Levels[0009]", Typed(kTypeInt, PathSample::kLevelsIndex + 9), kTypeInt},
      {"Names[1]", StringValueAt(t.vmdb, PathSample::kNamesIndex + 1), kTypeString},
      {"Label", StringValueAt(t.vmdb, PathSample::kLabelIndex), kTypeString},
      {"P", Typed(kTypeDint, PathSample::kPointerTarget), 0x82},
      {"M[1,2]", Raw(PathSample::kM + 24), kTypeDint},
      {"m[2,3]", Raw(PathSample::kM + 44), kTypeDint},
      {"M[1,]", Raw(PathSample::kM + 16), kTypeDint},
      {"Rec.Speed", Raw(PathSample::kRec), kTypeDint},
      {"Rec.SpeedMax", Raw(PathSample::kRec + 4), kTypeDint},
      {"rec.speedMAX", Raw(PathSample::kRec + 4), kTypeDint},
      {"Rec.Name", Raw(PathSample::kRecName), kTypeString},
      {"Rec.Steps[2].Temp", Raw(PathSample::kRecSteps + 2 * PathSample::kStepSize), kTypeReal},
      {"Rec.Steps[1].Limits[1,0]", Raw(PathSample::kRecSteps + PathSample::kStepSize + 4 + 4), kTypeInt},
      {"Pair.B[1]", Raw(PathSample::kPair + 5), kTypeBool},
      {"Long.X[1,1]", Raw(PathSample::kLong + 12), kTypeDint},
      {"Long.Y", Raw(PathSample::kLong + 16), kTypeLreal},
      {"TON1.Q", Typed(kTypeBool, PathSample::kTonQIndex), kTypeBool},
      {"A.B", Raw(PathSample::kAb), kTypeDint},
      {PathSample::Name255(), Typed(kTypeBool, 4), kTypeBool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    // A null expected address would match the null of a failed lookup and let the case pass for
    // the wrong reason.
    ASSERT_NE(c.address, nullptr);
    uint8_t type = 0xEE;
    EXPECT_EQ(Resolve(c.path, &type), c.address);
    EXPECT_EQ(type, c.type);
  }
}

TEST_F(SymbolPathTest, PathsThatNameNothingElementaryGiveNullAndTypeZero) {
  // Several indexes are chosen to catch lost digits: 65545 is 65536 + 9 and would hit the valid
  // element 9 if cut to 16 bits, and the twenty nines exceed 64 bits. Rec.Spee and Rec.SpeedMaxx
  // show that member names must match in full. Name256 is one character longer than the name that
  // still resolves above.
  const std::string cases[] = {
      "Pump2", "Pump1.X", "Pump1[0]", "Pump1 ",
      "Levels[10]", "Levels", "Levels[1,2]", "Levels[3]x", "Levels[]x", "Levels[65545]", "Levels[-1]",
      "M[3,0]", "M[1]", "M[1,2,3]", "M[1,2]x", "M", "M.X", "M[0,99999999999999999999]",
      "Rec", "Rec.Steps", "Rec.Steps[1]", "Rec.Steps.Temp", "Rec[0]", "Rec.Nope", "Rec.Spee", "Rec.SpeedMaxx",
      "Rec.Speed.X", "Rec.Speed[0]", "Rec.", "Rec..Speed", "Rec.Steps[3].Temp",
      "TON1", "TON1.Q.R", ".Pump1", "", PathSample::Name256(),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path.substr(0, 40));
    uint8_t type = 0xEE;
    EXPECT_EQ(Resolve(path, &type), nullptr);
    EXPECT_EQ(type, 0);
  }
}

TEST_F(SymbolPathTest, OnlyTheBytesGivenAreReadUpToTheFirstNul) {
  const char buffer[] = "Pump1XYZ";
  uint8_t type = 0;
  // Reading on past the five bytes would look for Pump1XYZ, which does not exist.
  EXPECT_EQ(Resolve(std::string_view(buffer, 5), &type), Typed(kTypeDint, PathSample::kPump1Index));
  // Pump1.X fails in the test above, so success here shows that what follows the zero byte is
  // ignored.
  EXPECT_EQ(Resolve(std::string_view("Pump1\0.X", 8), &type), Typed(kTypeDint, PathSample::kPump1Index));
  EXPECT_EQ(Resolve(std::string_view("Levels[9]", 8), &type), nullptr) << "the ']' lies outside the view";
}

TEST_F(SymbolPathTest, DescriptionsAreByteExact) {
  // The first byte is the type code. For a value in the raw area the last four bytes are its
  // offset, high byte first: Rec.Steps[2].Limits[1,1] ends in 0x01, 0xA2 for offset 0x1A2.
  const std::pair<std::string, Description> cases[] = {
      {"Pump1", {0x02, 0x00, 0x00, 0x0C, 0, 0, 0, 0}},
      {"Pump1.X", {0x02, 0x00, 0x00, 0x0C, 0, 0, 0, 0}},
      {"Label", {0x05, 0x10, 0x00, 0x03, 0, 0, 0, 0}},
      {"P", {0x82, 0x00, 0x00, 0x01, 0, 0, 0, 0}},
      {"Rec.Name", {0x05, 0x50, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20}},
      {"M[1,2]", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58}},
      {"Rec.Steps[2].Limits[1,1]", {0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xA2}},
      {"Levels", {0x0B, 0x00, 0x00, 0x01, 0, 0, 0, 0}},
  };
  // Descriptions are more lenient than addresses for plain variables: Pump1.X is described just
  // like Pump1, and Levels needs no index, though neither path resolves to a value.
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    int result = 0;
    EXPECT_EQ(Describe(path, &result), expected);
    EXPECT_EQ(result, 1);
  }
  for (const std::string path : {"Nobody", "Rec.Steps", "M[3,0]", "Rec.Nope"}) {
    SCOPED_TRACE(path);
    // Starting from 1, where the loop above starts from 0, shows that the result is really set on
    // failure.
    int result = 1;
    EXPECT_EQ(Describe(path, &result), Description{});
    EXPECT_EQ(result, 0);
  }
}

TEST_F(SymbolPathTest, TypedVariantAcceptsComplexEndPointsAndGivesTheirTypeText) {
  uint8_t type = 0;
  const char* text = "unset";
  // The text describes what is left after the path: the whole array is STEP[3], one element of it
  // STEP.
  EXPECT_EQ(ResolveSymbolPathTyped(t.vmdb, "Rec.Steps", &type, &text), Raw(PathSample::kRecSteps));
  EXPECT_EQ(type, kTypeComplex);
  EXPECT_STREQ(text, "STEP[3]");
  EXPECT_EQ(ResolveSymbolPathTyped(t.vmdb, "Rec.Steps[1]", &type, &text),
            Raw(PathSample::kRecSteps + PathSample::kStepSize));
  EXPECT_STREQ(text, "STEP");
  EXPECT_EQ(ResolveSymbolPathTyped(t.vmdb, "Rec.Speed", &type, &text), Raw(PathSample::kRec));
  EXPECT_EQ(type, kTypeDint);
  EXPECT_STREQ(text, "DINT");
  EXPECT_EQ(ResolveSymbolPathTyped(t.vmdb, "Pump1", &type, &text), Typed(kTypeDint, PathSample::kPump1Index));
  EXPECT_STREQ(text, "DINT") << "an elementary scalar gives its type name";
  EXPECT_NE(ResolveSymbolPathTyped(t.vmdb, "Levels[2]", &type, &text), nullptr);
  EXPECT_EQ(text, nullptr) << "a plain array element has no type text";
  // type still holds the code of Levels[2] at this point, so the 0 below proves that a failure
  // clears it.
  EXPECT_EQ(ResolveSymbolPathTyped(t.vmdb, "Rec.Nope", &type, &text), nullptr);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(text, nullptr);
}

struct Leaf {
  std::string path;
  uint8_t type;
  bool operator==(const Leaf&) const = default;
};

// Copying the path into a std::string keeps the list independent of the buffer handed to the
// enumeration. The context pointer must be a vector of Leaf.
void Collect(const char* path, uint8_t type, void* context) {
  static_cast<std::vector<Leaf>*>(context)->push_back({path, type});
}

// Leaf paths are relative to the variable and begin with a dot. In arrays the last index runs
// fastest, so .X[0,1] comes before .X[1,0].
TEST_F(SymbolPathTest, EnumerationVisitsEveryLeafInStorageOrder) {
  char buffer[64];
  std::vector<Leaf> leaves;
  EXPECT_EQ(EnumerateSymbolMembers(t.vmdb, FindSymbolByName(t.vmdb, "Pair"), buffer, sizeof buffer, Collect, &leaves),
            1);
  EXPECT_EQ(leaves, (std::vector<Leaf>{{".A", 2}, {".B[0]", 1}, {".B[1]", 1}}));

  leaves.clear();
  EXPECT_EQ(EnumerateSymbolMembers(t.vmdb, FindSymbolByName(t.vmdb, "Long"), buffer, sizeof buffer, Collect, &leaves),
            1);
  EXPECT_EQ(leaves, (std::vector<Leaf>{{".X[0,0]", 2}, {".X[0,1]", 2}, {".X[1,0]", 2}, {".X[1,1]", 2}, {".Y", 13}}));

  leaves.clear();
  EXPECT_EQ(EnumerateSymbolMembers(t.vmdb, FindSymbolByName(t.vmdb, "Rec"), buffer, sizeof buffer, Collect, &leaves),
            1);
  // Speed, SpeedMax and Name make three leaves, a STRING counting as one. Each of the three steps
  // adds Temp and four Limits, so there are 18, and the first step begins at leaf 3.
  ASSERT_EQ(leaves.size(), 3u + 3 * 5);
  EXPECT_EQ(leaves[3], (Leaf{".Steps[0].Temp", 3}));
  EXPECT_EQ(leaves.back(), (Leaf{".Steps[2].Limits[1,1]", 11}));

  // A buffer too small for the longer member paths: those are left out.
  leaves.clear();
  // Ten bytes just hold .SpeedMax with its terminating zero, while .Steps[0].Temp needs 15. The
  // return value 0 reports the omission even though the paths that fit were visited.
  char small[10];
  EXPECT_EQ(EnumerateSymbolMembers(t.vmdb, FindSymbolByName(t.vmdb, "Rec"), small, sizeof small, Collect, &leaves),
            0);
  EXPECT_EQ(leaves, (std::vector<Leaf>{{".Speed", 2}, {".SpeedMax", 2}, {".Name", 5}}));

  EXPECT_EQ(EnumerateSymbolMembers(t.vmdb, FindSymbolByName(t.vmdb, "Pump1"), buffer, sizeof buffer, Collect, &leaves),
            0)
      << "not a complex variable";
}

// Type texts that point outside the pool, structures that contain
// themselves, arrays larger than their storage: each path fails cleanly.
TEST(SymbolPathHostile, TypeTextsThatLieAreRefused) {
  using tools::ArrayType;
  using tools::ElementaryType;
  using tools::TypeTextPool;
  tools::TypeTextPool pool;
  const uint32_t dint = pool.Add("DINT", ElementaryType(2));
  // The raw area below has 512 bytes. Element 127 ends exactly at its last byte, element 200 would
  // start at 800, and for 4000000000 the byte offset no longer fits in 32 bits.
  const uint32_t huge = pool.Add("DINT[X]", ArrayType(dint, 4, {0xFFFFFFFF}));
  // Sixteen elements of 0x10000000 bytes come to 2 to the power of 32, a total that becomes 0 in
  // 32-bit arithmetic.
  const uint32_t wide = pool.Add("DINT[Y]", ArrayType(dint, 0x10000000, {16}));
  // Elements of size 0 never leave the storage, so a bounds check alone would not stop an
  // enumeration of four thousand million of them.
  const uint32_t zero = pool.Add("DINT[Z]", ArrayType(dint, 0, {0xFFFFFFFF}));
  const uint32_t astray = pool.Add("ASTRAY", ArrayType(0xFFF0, 4, {2}));
  // D starts inside the raw area but its four bytes run from 510 to 513, past the end at 512.
  const uint32_t far_member = tools::AddStruct(pool, "FAR", {{"D", dint, 0x1FE}});
  const uint32_t self = pool.Add("SELF", tools::StructType(2, 0));  // the list is patched below
  const uint32_t list = pool.AddBytes(tools::MemberList({{"S", self, 0}, {"T", self, 1}}));
  const uint32_t lost = pool.Add("LOST", tools::StructType(3, 0xFFFF));
  std::vector<uint8_t> bytes = pool.Bytes();
  // SELF must be in the pool before its member list can name it, so the list's offset is filled in
  // afterwards, low byte first. Adding 5 skips the name and its terminating zero, and a change of
  // the name would shift the place.
  bytes[self + 5 + 3] = static_cast<uint8_t>(list);
  bytes[self + 5 + 4] = static_cast<uint8_t>(list >> 8);

  tools::SymbolSectionWriter symbols;
  for (auto [name, text] : std::initializer_list<std::pair<const char*, uint32_t>>{
           {"Huge", huge}, {"Wide", wide}, {"Zero", zero}, {"Astray", astray}, {"Far", far_member},
           {"Self", self}, {"Lost", lost}, {"Outside", 0x7FFFFFF0}}) {
    symbols.Add(PathSample::Complex(name, 0, text));
  }
  tools::CodeImageBuilder b;
  b.SetSymbolSection(symbols.Bytes());
  b.SetSizing(tools::ValueTable::kTime, 2, 1, 0);
  b.SetExtensionLevel(20).SetRawArea(0x200, 0).SetTypeTexts(bytes);
  TestVmdb t(b);
  ASSERT_TRUE(t.ok());

  // A path into Self goes down one level for each name, so it ends by itself; the first one stops
  // at a structure and the second at an unknown member.
  for (const char* path : {"Huge[4000000000]", "Huge[200]", "Wide[15]", "Astray[1]", "Far.D", "Lost.X", "Outside",
                           "Outside[0]", "Self.S.T.S.T.S", "Self.S.S.S.X"}) {
    SCOPED_TRACE(path);
    uint8_t type = 0xEE;
    EXPECT_EQ(ResolveSymbolPath(t.vmdb, path, &type), nullptr);
    EXPECT_EQ(type, 0);
    Description d{};
    EXPECT_EQ(DescribeSymbolPath(t.vmdb, path, d.data()), 0);
  }
  uint8_t type = 0;
  EXPECT_NE(ResolveSymbolPath(t.vmdb, "Huge[127]", &type), nullptr) << "an element inside the raw area";

  char buffer[4096];
  std::vector<Leaf> leaves;
  for (const char* name : {"Huge", "Zero", "Self", "Lost", "Outside"}) {
    SCOPED_TRACE(name);
    // Unlike a path, an enumeration of Self has no natural end, so it has to give up by itself.
    // The list is checked after the loop, and a leaf from any of the five names would fail it.
    EXPECT_EQ(EnumerateSymbolMembers(t.vmdb, FindSymbolByName(t.vmdb, name), buffer, sizeof buffer, Collect, &leaves),
              0);
  }
  EXPECT_TRUE(leaves.empty());
}

TEST(SymbolPathHostile, AnImageWithoutATypeTextPoolResolvesOnlyPlainVariables) {
  tools::CodeImageBuilder b = PathSample::Builder();
  b.SetTypeTexts({});
  b.SetExtensionLevel(7);  // the pool's word is not part of this level
  TestVmdb t(b);
  ASSERT_TRUE(t.ok());
  uint8_t type = 0;
  // Pump1 needs only its symbol's type and index, whereas members and matrix elements need the
  // type text to find their offset.
  EXPECT_NE(ResolveSymbolPath(t.vmdb, "Pump1", &type), nullptr);
  EXPECT_EQ(ResolveSymbolPath(t.vmdb, "Rec.Speed", &type), nullptr);
  EXPECT_EQ(ResolveSymbolPath(t.vmdb, "M[0,0]", &type), nullptr);
}

}  // namespace
}  // namespace velmora
