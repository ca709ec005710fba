/*
 * Looks up symbols at run time by name or by index, and reads and changes the properties attached
 * to them, through standard functions called by number. Each test gets a fresh VMDB with four
 * known symbols, and some results are checked against foundation calls on the same symbol table.
 * The fixture's helpers pass values through low-numbered variables (DINT 1 and 2, STRING 2 and 3,
 * BOOL 1) and overwrite them on each use, so a test has to take a result before the next helper
 * call. Property changes add up within a test, which makes the order of its steps matter.
 */
#include "vm/std_variables.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/symbol_table.h"
#include "foundation/variable_properties.h"
#include "std_test_vmdb.h"

namespace velmora {
namespace {

using testing::TestVmdb;

enum : uint16_t {
  kStampUtc = 13, kByName = 143, kByIndex = 144, kName = 145, kText = 146, kType = 147,
  kTestFlag = 187, kSetFlag = 188, kGetDate = 189, kSetDate = 190, kGetTime = 191, kSetTime = 192,
  kStampNow = 193, kCopyProperties = 220,
};

// DINT 3 "motor_speed" and DINT 4 "Other" with properties and a full 16-byte
// short text on the first; DINT 5 "Bare" without properties; STRING 1 "Label".
tools::CodeImageBuilder HandleImage() {
  // Each description below is a copy of the one before it, so a field changed here reaches the
  // later symbols unless they override it. Label, for instance, has no properties because Bare has
  // none.
  tools::SymbolDesc speed;
  speed.type_code = kTypeDint;
  speed.index = 3;
  speed.name = "motor_speed";
  // The text fills all 16 bytes and leaves no room for a terminating zero, so whoever reads it
  // must stop at the field's length.
  speed.short_text = std::array<uint8_t, 16>{'r', 'p', 'm', ' ', 'o', 'f', ' ', 't', 'h', 'e', ' ', 'm', 'o', 't',
                                             'o', 'r'};
  tools::SymbolDesc other = speed;
  other.index = 4;
  other.name = "Other";
  other.short_text.reset();
  tools::SymbolDesc bare = other;
  bare.index = 5;
  bare.name = "Bare";
  bare.properties = false;
  tools::SymbolDesc label = bare;
  label.type_code = kTypeString;
  label.index = 1;
  label.string_length = 20;
  label.name = "Label";
  tools::CodeImageBuilder b = testing::ValueImage();
  b.SetSymbolSection(tools::SymbolSectionWriter().SetProperties(true).Add(speed).Add(other).Add(bare).Add(label).Bytes());
  return b;
}

class StdVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t.ok()); }

  // An unknown name is not a failed call: the function still returns 1 and the handle is 0.
  int32_t Handle(const char* name) {
    t.SetText(3, name);
    EXPECT_EQ(t.Call(kByName, {1, 3}), 1);
    return t.Get<int32_t>(kTypeDint, 1);
  }
  // The three texts of a handle: name, short text, type name.
  std::array<std::string, 3> Texts(int32_t handle) {
    // The handle sits in DINT 2 and the text comes back in STRING 2, hence the operands {2, 2}.
    // The junk written beforehand shows that a bad handle empties the result. Indexing by n -
    // kName needs the three function numbers to stay consecutive.
    t.Set<int32_t>(kTypeDint, 2, handle);
    std::array<std::string, 3> out;
    for (uint16_t n : {kName, kText, kType}) {
      t.SetText(2, "junk");
      EXPECT_EQ(t.Call(n, {2, 2}), 1);
      out[n - kName] = t.Text(2);
    }
    return out;
  }
  // A function with a BOOL result in BOOL 1.
  uint8_t Bool(uint16_t number, std::vector<uint16_t> operands) {
    // 0xEE is neither 0 nor 1, so a function that leaves its result unwritten is noticed.
    t.Set<uint8_t>(kTypeBool, 1, 0xEE);
    // The words are put together here because TestVmdb::Call takes an initializer_list, which
    // cannot be made from a vector.
    std::vector<uint16_t> words{number, static_cast<uint16_t>(operands.size())};
    words.insert(words.end(), operands.begin(), operands.end());
    EXPECT_EQ(CallStandardFunction(t.vmdb, words.data()), 1);
    return t.Get<uint8_t>(kTypeBool, 1);
  }

  TestVmdb t{HandleImage()};
};

TEST_F(StdVariablesTest, HandlesByNameAndByIndexAreOneAndTheSame) {
  const int32_t by_name = Handle("MOTOR_SPEED");
  EXPECT_NE(by_name, 0);
  EXPECT_EQ(by_name, static_cast<int32_t>(SymbolHandle(t.vmdb, FindSymbolByName(t.vmdb, "motor_speed"))));
  for (uint16_t type : {kTypeDint, kTypeUdint}) {
    EXPECT_EQ(t.Call(kByIndex, {1, type, 3}), 1);
    EXPECT_EQ(t.Get<int32_t>(kTypeDint, 1), by_name) << "type " << type;
  }
  EXPECT_EQ(Texts(by_name), (std::array<std::string, 3>{"motor_speed", "rpm of the motor", "DINT"}));
  EXPECT_EQ(Texts(Handle("Label")), (std::array<std::string, 3>{"Label", "", "STRING"}));

  EXPECT_EQ(Handle("nobody"), 0);
  EXPECT_EQ(t.Call(kByIndex, {1, kTypeDint, 6}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, 1), 0);
  // Two of these lie close to a real handle, so a mere range check around the table might let them
  // through.
  for (int32_t bad : {0, 12345, by_name + 4, by_name - 40 * 4, -1}) {
    EXPECT_EQ(Texts(bad), (std::array<std::string, 3>{})) << bad;
  }
}

TEST_F(StdVariablesTest, StatusBitsAndStampsOfTheProperties) {
  t.Set<int32_t>(kTypeDint, 2, 5);
  EXPECT_EQ(Bool(kSetFlag, {1, kTypeDint, 3, 2, 1}), 1);  // bit 5, TRUE
  EXPECT_EQ(Bool(kTestFlag, {1, kTypeDint, 3, 2}), 1);
  EXPECT_EQ(Bool(kTestFlag, {1, kTypeUdint, 3, 2}), 1) << "the unsigned twin shares the record";
  // An illegal bit number must be refused, not wrapped: 64 taken modulo 32 would set bit 0 and
  // turn the status checked below from 32 into 33.
  for (int32_t bit : {64, -1}) {
    t.Set<int32_t>(kTypeDint, 2, bit);
    EXPECT_EQ(Bool(kSetFlag, {1, kTypeDint, 3, 2, 1}), 0) << bit;
    EXPECT_EQ(Bool(kTestFlag, {1, kTypeDint, 3, 2}), 0) << bit;
  }
  EXPECT_EQ(SymbolProperties(t.vmdb, FindSymbolByIndex(t.vmdb, kTypeDint, 3))->status_low, 1u << 5);
  t.Set<int32_t>(kTypeDint, 2, 5);
  EXPECT_EQ(Bool(kSetFlag, {1, kTypeDint, 5, 2, 1}), 0) << "no property record";

  t.Set<uint32_t>(kTypeDint, 2, 0x07E80C1F);
  EXPECT_EQ(Bool(kSetDate, {1, kTypeDint, 3, 2}), 1);
  t.Set<uint32_t>(kTypeDint, 2, 45296000);
  EXPECT_EQ(Bool(kSetTime, {1, kTypeDint, 3, 2}), 1);
  EXPECT_EQ(t.Call(kGetDate, {6, kTypeDint, 3}), 1);
  EXPECT_EQ(t.Get<uint32_t>(kTypeDint, 6), 0x07E80C1Fu);
  EXPECT_EQ(t.Call(kGetTime, {6, kTypeDint, 3}), 1);
  EXPECT_EQ(t.Get<uint32_t>(kTypeDint, 6), 45296000u);
  // Reading from a variable without a record still succeeds and writes 0 over the time left in
  // DINT 6 by the call before.
  EXPECT_EQ(t.Call(kGetDate, {6, kTypeDint, 5}), 1);
  EXPECT_EQ(t.Get<uint32_t>(kTypeDint, 6), 0u);

  // The target index comes before the source index: DINT 4 receives the date and bit 5 of DINT 3.
  EXPECT_EQ(Bool(kCopyProperties, {1, kTypeDint, 4, 3, 1, 1}), 1);
  EXPECT_EQ(GetVariableDate(t.vmdb, kTypeDint, 4), 0x07E80C1Fu);
  EXPECT_EQ(TestVariableBit(t.vmdb, kTypeDint, 4, 5), 1);
  EXPECT_EQ(Bool(kCopyProperties, {1, kTypeDint, 5, 3, 1, 1}), 0) << "target without a record";
  EXPECT_EQ(Bool(kCopyProperties, {1, kTypeDint, 3, 5, 1, 1}), 0) << "source without a record";
  EXPECT_EQ(GetVariableDate(t.vmdb, kTypeDint, 3), 0x07E80C1Fu) << "nothing changed";

  // DINT 4 still carries the copied date, so the stamp has to replace it for the next check to
  // hold.
  EXPECT_EQ(Bool(kStampNow, {1, kTypeDint, 4}), 1);
  EXPECT_EQ(GetVariableDate(t.vmdb, kTypeDint, 4), CurrentDate());
  EXPECT_EQ(Bool(kStampUtc, {1, kTypeDint, 4}), 1);
  EXPECT_EQ(Bool(kStampUtc, {1, kTypeDint, 5}), 0);
}

}  // namespace
}  // namespace velmora
