/*
 * Tests how recipes, string tables and signal values get from a code image or block library into a
 * VMDB's variables. The fixture attaches one built image, and its helpers set operand variables,
 * call a numbered routine and return the result variable. Several tests then overwrite offsets
 * inside the attached image and expect a refusal or an empty text. Lock flags, image bytes and the
 * selected table persist in that VMDB, so the steps of one test build on each other.
 */
#include "vm/code_resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codeimage/resource_writer.h"
#include "foundation/byte_order.h"
#include "services/block_library.h"
#include "std_test_vmdb.h"

namespace velmora {
namespace {

using testing::TestVmdb;
using tools::RecipeRow;
using tools::RecipeWriter;

// The operand list that goes with these numbers holds variable indexes, result first: {9, 10, 11}
// means BOOL 9, DINT 10 and DINT 11, not the values 9, 10 and 11.
constexpr uint16_t kApplyRecipe = 158, kSelectTable = 175, kLoadString = 176, kSignalValue = 177;

// Recipes 0 and 1 (the same), three columns, over DINT 1, DINT 2, REAL 3,
// STRING 1 (20 characters), BOOL 1, LREAL 1, an INT in the raw area at 8,
// DINT 5 through pointer slot 1, and a row of a type no variable has.
// String tables 1 and 2 hold ids 10 to 12; table 1 has no text for 11.
tools::CodeImageBuilder ResourceImage() {
  tools::CodeImageBuilder b = testing::ValueImage();
  b.SetPointerSizing(2, 1).AddPointer(kTypeDint, 5);
  b.SetExtensionLevel(14).SetRawArea(32, 32);
  const std::vector<RecipeRow> rows = {
      RecipeRow::Of<int32_t>(kTypeDint, 1, {10, 20, 30}),
      RecipeRow::Of<int32_t>(kTypeDint, 2, {1, 2, 3}),
      RecipeRow::Of<float>(kTypeReal, 3, {1.5f, 2.5f, 3.5f}),
      RecipeRow::Text(1, {"a", "bb", std::string(30, 'c')}),
      RecipeRow::Of<uint8_t>(kTypeBool, 1, {0, 1, 1}),
      RecipeRow::Of<double>(kTypeLreal, 1, {0.5, 1.5, 2.5}),
      RecipeRow::Of<int16_t>(kTypeInt, 0, {100, 200, 300}, 8),
      RecipeRow::Of<int32_t>(kTypeDint | kTypeByPointer, 1, {7, 8, 9}),
      RecipeRow::Of<int32_t>(99, 4, {1, 1, 1}),
  };
  b.AddStringTable(tools::StringTable(10, {"Start", std::nullopt, "Stop"}));
  b.AddStringTable(tools::StringTable(10, {"Anfang", "x", "Ende"}));
  tools::SetRecipes(b, RecipeWriter().Add(rows, 3).Add(rows, 3));
  return b;
}

class CodeResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t.ok()); }

  int32_t Dint(uint16_t i) { return t.Get<int32_t>(kTypeDint, i); }
  int16_t RawInt(uint32_t offset) {
    return static_cast<int16_t>(LoadU16(VmdbTableData(t.vmdb, kTableRawArea) + offset));
  }
  // One byte per index serves several variable kinds, and its bits tell them apart: in byte 2,
  // kLock32Bit holds DINT 2 while kLockString holds STRING 2.
  uint8_t& Lock(uint16_t index) { return VmdbTableData(t.vmdb, kTableLockFlags)[index]; }
  // The attached image, for tests that make it lie after the build.
  uint8_t* Code() { return const_cast<uint8_t*>(VmdbCodeBase(t.vmdb)); }
  uint32_t RecipeSection() { return CodeRecipeTables(t.image()) - t.image().data; }

  // The call returns 1 even when the recipe is refused; the outcome is in BOOL 9. The preset 0xEE
  // keeps an unwritten result from passing for 0 or 1.
  uint8_t Apply(int32_t recipe, int32_t column) {
    t.Set<int32_t>(kTypeDint, 10, recipe);
    t.Set<int32_t>(kTypeDint, 11, column);
    t.Set<uint8_t>(kTypeBool, 9, 0xEE);
    EXPECT_EQ(t.Call(kApplyRecipe, {9, 10, 11}), 1);
    return t.Get<uint8_t>(kTypeBool, 9);
  }
  uint8_t Select(int32_t table) {
    t.Set<int32_t>(kTypeDint, 10, table);
    t.Set<uint8_t>(kTypeBool, 9, 0xEE);
    EXPECT_EQ(t.Call(kSelectTable, {9, 10}), 1);
    return t.Get<uint8_t>(kTypeBool, 9);
  }
  // Starting from "old" separates an empty text that was written from a result left untouched.
  std::string Load(uint32_t id) {
    t.SetText(2, "old");
    t.Set<uint32_t>(kTypeDint, 10, id);
    EXPECT_EQ(t.Call(kLoadString, {2, 10}), 1);
    return t.Text(2);
  }

  TestVmdb t{ResourceImage()};
};

TEST_F(CodeResourcesTest, ARecipeColumnWritesItsRowsExceptLockedOnes) {
  Lock(2) = kLock32Bit;
  t.Set<int32_t>(kTypeDint, 2, -1);
  EXPECT_EQ(Apply(0, 2), 1);
  EXPECT_EQ(Dint(1), 30);
  EXPECT_EQ(Dint(2), -1) << "locked";
  EXPECT_EQ(t.Get<float>(kTypeReal, 3), 3.5f);
  EXPECT_EQ(t.Text(1), std::string(20, 'c')) << "cut to the maximum";
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), 1);
  EXPECT_EQ(t.Get<double>(kTypeLreal, 1), 2.5);
  EXPECT_EQ(RawInt(8), 300);
  EXPECT_EQ(Dint(5), 9) << "through the pointer table";
  EXPECT_EQ(Dint(4), 0) << "a row of no elementary type is left out";

  EXPECT_EQ(Apply(0, 0), 1);
  EXPECT_EQ(Dint(1), 10);
  EXPECT_EQ(t.Text(1), "a");
  EXPECT_EQ(RawInt(8), 100);
}

TEST_F(CodeResourcesTest, MissingRecipesAndColumnsChangeNothing) {
  // Columns run from 0 to 2 and recipes from 0 to 1, so 3 and 2 are the first values past the end.
  // Cut to 16 bits, 65536 would become recipe 0 and write 10 into DINT 1.
  for (auto [recipe, column] : {std::pair{0, 3}, {-1, 0}, {0, -1}, {2, 0}, {65536, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{recipe, column}));
    EXPECT_EQ(Apply(recipe, column), 0);
    EXPECT_EQ(Dint(1), 0);
  }
  TestVmdb none;
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(ApplyRecipeColumn(none.vmdb, 0, 0), 0) << "no recipe section";
}

TEST_F(CodeResourcesTest, ARecipeThatLeavesTheImageWritesNothing) {
  // The last row of recipe 1 points at the image's last bytes: its header does not fit.
  const uint32_t recipe1 = LoadU32(Code() + RecipeSection() + 8);
  StoreU32(Code() + recipe1 + 4 + 4 * 8, t.image().size - 4);
  EXPECT_EQ(Apply(1, 1), 0);
  EXPECT_EQ(Dint(1), 0) << "the rows before it are not written either";
  EXPECT_EQ(Apply(0, 1), 1);
  EXPECT_EQ(Dint(1), 20);

  // A STRING row whose third text runs past the image.
  const uint32_t recipe0 = LoadU32(Code() + RecipeSection() + 4);
  // Row 3 is the text row. Its replacement has 8 header bytes, then the length bytes. Column 1 is
  // found before the bad length, so it applies and sets DINT 1 to 20; column 2 runs into it and is
  // refused before DINT 1 can become 30.
  StoreU32(Code() + recipe0 + 4 + 4 * 3, t.image().size - 12);
  StoreU32(Code() + t.image().size - 12, kTypeString | 1u << 16);
  StoreU32(Code() + t.image().size - 8, 0);
  Code()[t.image().size - 4] = 0;  // column 0: ""
  Code()[t.image().size - 3] = 0;  // column 1: ""
  Code()[t.image().size - 2] = 5;  // column 2: 5 characters, 1 left
  EXPECT_EQ(Apply(0, 1), 1);
  EXPECT_EQ(Apply(0, 2), 0);
  EXPECT_EQ(Dint(1), 20);

  StoreU32(Code() + RecipeSection() + 4, t.image().size);  // recipe 0 itself outside
  EXPECT_EQ(Apply(0, 0), 0);
  EXPECT_EQ(Dint(1), 20);
}

TEST_F(CodeResourcesTest, StringTablesAreSelectedAndReadByIdWithinTheirRange) {
  EXPECT_EQ(GetVmdbAppInfo(t.vmdb)->string_table_number, 1u) << "the build selects table 1";
  const std::pair<uint32_t, const char*> table1[] = {{10, "Start"}, {11, ""}, {12, "Stop"}, {9, ""}, {13, ""},
                                                     {0xFFFFFFFF, ""}};
  for (const auto& [id, text] : table1) EXPECT_EQ(Load(id), text) << id;

  EXPECT_EQ(Select(2), 1);
  EXPECT_EQ(Load(10), "Anfang");
  EXPECT_EQ(Load(11), "x");
  for (int32_t table : {0, 3, -1}) {
    EXPECT_EQ(Select(table), 0) << table;
    EXPECT_EQ(GetVmdbAppInfo(t.vmdb)->string_table_number, 2u) << "the current table stays";
  }
  EXPECT_EQ(Load(12), "Ende");

  Lock(2) = kLockString;
  EXPECT_EQ(Load(10), "old") << "a locked result is left alone";
  Lock(2) = 0;

  TestVmdb none;
  ASSERT_TRUE(none.ok());
  none.SetText(1, "old");
  none.Set<uint32_t>(kTypeDint, 1, 10);
  EXPECT_EQ(none.Call(kLoadString, {1, 1}), 1);
  EXPECT_EQ(none.Text(1), "") << "no string tables at all";
}

TEST_F(CodeResourcesTest, StringTablesThatLeaveTheImageGiveTheEmptyText) {
  const uint32_t table = GetVmdbAppInfo(t.vmdb)->string_table;
  // Text offsets count from the table, not from the image start, so even the image size itself
  // lands past the end.
  StoreU32(Code() + table + 8, t.image().size);  // id 10's text outside
  EXPECT_EQ(Load(10), "");
  // Taking off the table's position puts the text at size - 2: a length of 200 with one byte
  // behind it.
  StoreU32(Code() + table + 8, t.image().size - table - 2);  // a length byte whose text runs past the end
  Code()[t.image().size - 2] = 200;
  EXPECT_EQ(Load(10), "");
  // The id now lies within the table's range, but its offset entry would be (0x7FFFFFF0 - 10) * 4
  // bytes into the list, close to 8 GiB, which does not fit in 32 bits.
  StoreU32(Code() + table + 4, 0x7FFFFFFF);  // a last id far past the offsets
  EXPECT_EQ(Load(0x7FFFFFF0), "");
  GetVmdbAppInfo(t.vmdb)->string_table = 0xFFFFFF00;  // as a damaged saved block might hold it
  EXPECT_EQ(Load(12), "");
}

// The block library's signal routines, recorded.
class FakeSignals final : public BlockLibrary {
 public:
  BlockHandler BuiltinHandler(const char*) override { return nullptr; }
  BlockHandler LibraryTableHandler(const char*) override { return nullptr; }
  // Knows signal 3 only and answers null for other numbers; asked keeps the number, so the test
  // can see which operand arrived.
  const uint8_t* FindSignal(Vmdb*, int32_t number, uint32_t* last_time) override {
    asked = number;
    *last_time = number == 3 ? 1000 : 0;
    return number == 3 ? points : nullptr;
  }
  float SignalValueAt(const uint8_t* signal, uint32_t time_ms) override {
    EXPECT_EQ(signal, points);
    return static_cast<float>(time_ms) / 100.0f;
  }
  int32_t asked = 0;
  uint8_t points[4] = {};
};

TEST_F(CodeResourcesTest, SignalValuesComeFromTheBlockLibraryAtTheTimeVariable) {
  FakeSignals signals;
  InstallBlockLibrary(&signals);
  t.Set<int32_t>(kTypeDint, 10, 3);
  t.Set<uint32_t>(kTypeTime, 4, 250);
  EXPECT_EQ(t.Call(kSignalValue, {1, 10, 4}), 1);
  EXPECT_EQ(t.Get<float>(kTypeReal, 1), 2.5f);
  EXPECT_EQ(signals.asked, 3);

  t.Set<int32_t>(kTypeDint, 10, 7);
  EXPECT_EQ(t.Call(kSignalValue, {1, 10, 4}), 1);
  EXPECT_EQ(t.Get<float>(kTypeReal, 1), 0.0f) << "no such signal";

  t.Set<float>(kTypeReal, 1, 9.0f);
  Lock(1) = kLock32Bit;
  t.Set<int32_t>(kTypeDint, 10, 3);
  EXPECT_EQ(t.Call(kSignalValue, {1, 10, 4}), 1);
  EXPECT_EQ(t.Get<float>(kTypeReal, 1), 9.0f) << "a locked result is left alone";
  // The fake lives on this test's stack, so it must be uninstalled before the test returns. The
  // checks above are EXPECTs, which do not return early and skip this.
  InstallBlockLibrary(nullptr);
}

}  // namespace
}  // namespace velmora
