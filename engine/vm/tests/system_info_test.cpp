/*
 * Covers three groups of standard functions: runtime figures chosen by a selector, the two CSV
 * characters, and parameters read or written by path. The tests set the state directly, call the
 * function by number or its C++ counterpart, and then look at the result variable and at the state
 * itself. The ParametersByName fixture starts without a store, and Attach adds one whose tree and
 * bytes belong to the fixture. Rows and calls within a test build on what earlier ones left
 * behind.
 */
#include "vm/system_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/handle_heap.h"
#include "foundation/vmdb_build.h"
#include "param_store_writer.h"
#include "std_test_vmdb.h"
#include "vm/param_store.h"

namespace velmora {
namespace {

using testing::TestVmdb;

constexpr uint16_t kSystemInfo = 113, kGetParameter = 194, kSetParameter = 195, kSetCsv = 198;

TEST(SystemInfo, SelectorsReadTheRuntimeState) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  VmdbStatus& s = *t.status();
  // Selectors 0, 2 and 4 give these figures as they are, and 1, 3 and 5 give them divided by 1000
  // without rounding: 2999 becomes 2, not 3.
  s.timing = {10500, 2999, 12345};
  s.cycle_stamp = 777;
  s.overruns = 3;
  s.cycle_count = 99;
  s.descriptor_word34 = 34;
  s.descriptor_word16 = 16;
  s.image_crc = 0xCAFEBABE;
  s.code_stamp = 0x1234;
  s.flags |= kStatusStopped;
  s.run_seconds = 3600;
  // One option is set and the other cleared so that selectors 17 and 18 must give different
  // answers, 0 and 1.
  s.options |= kOptionRetainLoaded;
  s.options &= ~kOptionOnlineChange;
  s.locked_count = 4;
  // Entries 0 and 9 count and entry 5 does not, so selector 20 gives 2. The wide spacing shows
  // that the count does not stop at the first gap.
  s.breakpoints[0].kind = 1;
  s.breakpoints[5].kind = 3;  // a trace point: not counted
  s.breakpoints[9].kind = 2;

  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 10500},  {1, 10},        {2, 2999},     {3, 2},  {4, 12345}, {5, 12},   {6, 777},
      {7, 3},      {8, 99},        {9, 34},       {10, 16}, {11, 0xCAFEBABE}, {12, 0x1234}, {13, 1},
      {14, 0},     {15, VmdbSize(t.vmdb)},        {16, 3600}, {17, 0}, {18, 1}, {19, 4}, {20, 2},
      {21, 0},     {0xFFFFFFFF, 0},
  };
  for (const auto& [selector, value] : cases) EXPECT_EQ(SystemInfoValue(t.vmdb, selector), value) << selector;

  t.Set<int32_t>(kTypeDint, 2, 1);
  EXPECT_EQ(t.Call(kSystemInfo, {1, 2}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, 1), 10);
  // As an unsigned selector, -1 is 0xFFFFFFFF, which is unknown and gives 0. DINT 1 held 10 from
  // the call before, so the 0 was really written.
  t.Set<int32_t>(kTypeDint, 2, -1);
  EXPECT_EQ(t.Call(kSystemInfo, {1, 2}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, 1), 0);
}

TEST(SystemInfo, FreeHeapBytesOfAnApplicationWithAHeap) {
  tools::CodeImageBuilder b = testing::ValueImage();
  b.SetExtensionLevel(17).SetHeapSize(4096);
  TestVmdb t(b);
  ASSERT_TRUE(t.ok());
  ASSERT_NE(AppHeap(t.vmdb), nullptr);
  const uint32_t before = SystemInfoValue(t.vmdb, kInfoHeapFreeBytes);
  EXPECT_GT(before, 0u);
  EXPECT_EQ(before, static_cast<uint32_t>(HandleHeapFreeBytes(AppHeap(t.vmdb))));
  // The handle is not kept because the TestVmdb destructor releases the whole heap. The check asks
  // only for less free space, as an allocation may cost more than the 100 bytes requested.
  HandleHeapAlloc(AppHeap(t.vmdb), 100);
  EXPECT_LT(SystemInfoValue(t.vmdb, kInfoHeapFreeBytes), before);
}

TEST(CsvCharacters, BothMustBeExactlyOneCharacter) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.status()->csv_separator, ';');
  EXPECT_EQ(t.status()->csv_decimal_point, '.');
  // The rows run in order on one VMDB, so a refused row must leave the characters of the last
  // accepted one. In the fifth row the separator alone would be valid, yet neither character
  // changes. Both may be the same, as in the second row.
  const struct {
    const char* separator;
    const char* point;
    uint8_t result;
    char now_separator, now_point;
  } cases[] = {
      {",", ".", 1, ',', '.'}, {",", ",", 1, ',', ','}, {";;", ".", 0, ',', ','},
      {"", ".", 0, ',', ','},  {"\t", "..", 0, ',', ','}, {"\t", ":", 1, '\t', ':'},
  };
  for (const auto& c : cases) {
    t.SetText(1, c.separator);
    t.SetText(2, c.point);
    t.Set<uint8_t>(kTypeBool, 1, 0xEE);
    EXPECT_EQ(t.Call(kSetCsv, {1, 1, 2}), 1);
    EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), c.result) << c.separator << " " << c.point;
    EXPECT_EQ(t.status()->csv_separator, c.now_separator);
    EXPECT_EQ(t.status()->csv_decimal_point, c.now_point);
  }
}

class ParametersByName : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.ok());
    // Index 2 holds the default in both tables, so the calls below can pass 2 for a DINT as well
    // as for a STRING.
    t.Set<int32_t>(kTypeDint, 2, 55);  // DINT default
    t.SetText(2, "fallback");          // STRING default
    t.SetText(3, "/Oven/Temp");
  }
  void Attach() {
    testing::ParamStoreWriter w;
    const uint32_t oven = w.Folder(0, "Oven");
    w.Dint(oven, "Temp", 180, kParamReadOnly);
    // The last argument limits the stored text to 6 characters, which is why Main oven is read
    // back as Main o.
    w.String(oven, "Name", "Main oven", 6);
    bytes_ = w.Bytes();
    tree_ = {bytes_.data(), static_cast<uint32_t>(bytes_.size())};
    // The VMDB is given the address of tree_, which in turn points into bytes_, so both must stay
    // in place while the store is attached.
    SetParamTree(t.vmdb, &tree_);
  }
  // One byte per index carries the lock flags of several value tables. Assigning to it replaces
  // the lock set before, so the STRING lock below ends the 32-bit one.
  uint8_t& Lock(uint16_t index) { return VmdbTableData(t.vmdb, kTableLockFlags)[index]; }
  int32_t StoredTemp() {
    int32_t v = 0;
    GetParamValue(&tree_, FindParamNode(&tree_, "/Oven/Temp"), &v, 4);
    return v;
  }
  // The parameter's path is taken from STRING 3, which the test must set beforehand. The call
  // itself returns 1 even when the BOOL result reports that nothing was stored.
  uint8_t Set(uint16_t type, uint16_t source) {
    t.Set<uint8_t>(kTypeBool, 1, 0xEE);
    EXPECT_EQ(t.Call(kSetParameter, {1, type, 3, source}), 1);
    return t.Get<uint8_t>(kTypeBool, 1);
  }

  TestVmdb t;
  std::vector<uint8_t> bytes_;
  ParamTree tree_{};
};

TEST_F(ParametersByName, WithoutAStoreTheDefaultIsCopiedAndNothingIsSet) {
  EXPECT_EQ(t.Call(kGetParameter, {1, kTypeDint, 3, 2}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, 1), 55);
  Lock(1) = kLock32Bit;
  // -3 differs from the default 55, so a copy made in spite of the lock would show.
  t.Set<int32_t>(kTypeDint, 1, -3);
  EXPECT_EQ(t.Call(kGetParameter, {1, kTypeDint, 3, 2}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, 1), -3) << "a locked result keeps its value";
  Lock(1) = kLockString;
  EXPECT_EQ(t.Call(kGetParameter, {1, kTypeString, 3, 2}), 1);
  EXPECT_EQ(t.Text(1), "fallback") << "a STRING default is copied even into a locked result";
  EXPECT_EQ(Set(kTypeDint, 2), 0);
}

TEST_F(ParametersByName, AStoredParameterIsConvertedToTheRequestedType) {
  Attach();
  EXPECT_EQ(t.Call(kGetParameter, {1, kTypeReal, 3, 2}), 1);
  EXPECT_EQ(t.Get<float>(kTypeReal, 1), 180.0f);
  Lock(1) = kLock16Bit;
  EXPECT_EQ(t.Call(kGetParameter, {1, kTypeInt, 3, 2}), 1);
  EXPECT_EQ(t.Get<int16_t>(kTypeInt, 1), 180) << "the store's value ignores the lock";
  Lock(1) = 0;

  t.SetText(3, "/Oven/Name");
  EXPECT_EQ(t.Call(kGetParameter, {1, kTypeString, 3, 2}), 1);
  EXPECT_EQ(t.Text(1), "Main o");
  EXPECT_EQ(t.Call(kGetParameter, {1, kTypeDint, 3, 2}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, 1), 55) << "a text asked for as a number: the default";

  t.SetText(3, "/Oven/Temp");
  // The fraction is cut off, not rounded: 200.7 is stored as 200.
  t.Set<float>(kTypeReal, 4, 200.7f);
  EXPECT_EQ(Set(kTypeReal, 4), 1);
  EXPECT_EQ(StoredTemp(), 200) << "converted to the parameter's DINT, past its read-only flag";
  EXPECT_EQ(Set(kTypeString, 2), 0) << "a text into a number";
  t.SetText(3, "/Oven/Name");
  EXPECT_EQ(Set(kTypeString, 2), 1);
  EXPECT_STREQ(GetParamString(&tree_, FindParamNode(&tree_, "/Oven/Name")), "fallba");
  t.SetText(3, "/Oven/Nothing");
  EXPECT_EQ(Set(kTypeDint, 2), 0);

  // DINT 2 still holds 55, so a write that got past the lock would change the stored 200.
  LockParamTree(&tree_);
  t.SetText(3, "/Oven/Temp");
  EXPECT_EQ(Set(kTypeDint, 2), 0) << "a locked store takes nothing and says so";
  EXPECT_EQ(StoredTemp(), 200);
  // tree_ and bytes_ are declared after t and so are destroyed first; detaching here keeps the
  // VMDB from holding a pointer to them during its own teardown.
  SetParamTree(t.vmdb, nullptr);
}

}  // namespace
}  // namespace velmora
