/*
 * Checks the functions that walk a driver's node tree and read or write the variables bound to its
 * channels. The fixture builds one VMDB with a small tree and walks it from the root by first
 * child and next sibling, keeping a pointer to each node for the tests. Reads convert from the
 * variable's type to the requested one and writes convert back, unless the variable is locked.
 * Strings have their own pair of functions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "foundation/io_node_access.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/value_convert.h"
#include "io_built_vmdb.h"

namespace velmora {
namespace {

using test_plugins::PluginLayout;
using tools::ValueTable;

// One driver: root, group, sub-group and five channels: INT 2 (-5), STRING 1
// (max 20), STRING 2 (max 50), DINT at raw offset 8 (index 3), DINT 3 (9).
class IoNodeAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Install(VELMORA_TEST_IO_DRIVER, kTestDriver);
    tools::IoConfigWriter io;
    io.Driver("Vada_TestIo").Root(1, {0xA1}).Group({0xB1}).SubGroup();
    io.Channel(kTypeInt, 2).Channel(kTypeString, 1).Channel(kTypeString, 2).Channel(kTypeDint, 3, 8);
    io.Channel(kTypeDint, 3);
    tools::CodeImageBuilder image = IoImage();
    image.SetExtensionLevel(25).SetRawArea(64, 32);
    // 0xFFFB is -5 as a signed 16-bit value (65536 - 5 = 65531).
    image.SetSizing(ValueTable::k16Bit, 4, 3, 0).AddInitial16(2, 0xFFFB);
    image.SetSizing(ValueTable::k32Bit, 4, 3, 0).AddInitial32(3, 9);
    image.SetSizing(ValueTable::kString, 3, 2, 0).AddStringSize(20).AddStringSize(50);
    built_ = std::make_unique<IoBuilt>(io.BuildInto(image));
    ASSERT_EQ(built_->result, 0);
    vmdb_ = built_->vmdb;
    root_ = IoDriverFindByName(vmdb_, "Vada_TestIo");
    group_ = IoNodeFirstChild(vmdb_, root_);
    sub_ = IoNodeFirstChild(vmdb_, group_);
    void* channel = IoNodeFirstChild(vmdb_, sub_);
    // Siblings come in the order the channels were added, so the members must be listed in that
    // same order. std::ref makes the loop assign the members themselves rather than copies.
    for (void*& c : {std::ref(int_), std::ref(string20_), std::ref(string50_), std::ref(raw_), std::ref(dint_)}) {
      c = channel;
      channel = IoNodeNextSibling(vmdb_, channel);
    }
    ASSERT_NE(dint_, nullptr);
  }
  // The lock table has one byte per index, shared by the value widths, with a bit for each: index
  // 3 can be locked as a 32-bit value and stay free as a 16-bit one.
  void Lock(uint16_t index, uint8_t bits) { VmdbTableData(vmdb_, kTableLockFlags)[index] |= bits; }
  int32_t Dint(uint16_t index) { return *static_cast<int32_t*>(VarAddress(vmdb_, kTypeDint, index)); }

  // The order of these three matters on destruction: the VMDB goes first, then the hooks unload
  // the driver, then its directory is removed.
  PluginLayout dir_;
  IoHooks hooks_;
  std::unique_ptr<IoBuilt> built_;
  // Points into built_, which owns the VMDB; the node pointers below are valid only as long as it
  // lives.
  Vmdb* vmdb_ = nullptr;
  void* root_ = nullptr;
  void* group_ = nullptr;
  void* sub_ = nullptr;
  void* int_ = nullptr;
  void* string20_ = nullptr;
  void* string50_ = nullptr;
  void* raw_ = nullptr;
  void* dint_ = nullptr;
};

TEST_F(IoNodeAccessTest, NodesLeadToTheirRecordsAndNeighbours) {
  const auto* root_record = reinterpret_cast<const uint8_t*>(IoNodeRecord(vmdb_, root_));
  const auto* group_record = reinterpret_cast<const uint8_t*>(IoNodeRecord(vmdb_, group_));
  ASSERT_NE(root_record, nullptr);
  // The payload starts after the record's fixed part, which takes 16 bytes for a root and 8 for a
  // group.
  EXPECT_EQ(IoNodePayload(vmdb_, root_), root_record + 16);
  EXPECT_EQ(*IoNodePayload(vmdb_, root_), 0xA1);
  EXPECT_EQ(IoNodePayload(vmdb_, group_), group_record + 8);
  EXPECT_EQ(*IoNodePayload(vmdb_, group_), 0xB1);
  // A node pointer is the address of the driver's own area, and the node's header lies in the 16
  // bytes before it.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(IoNodeHeader(vmdb_, root_)) + 16, root_);

  EXPECT_EQ(IoNodeParent(vmdb_, root_), nullptr);
  EXPECT_EQ(IoNodeParent(vmdb_, group_), root_);
  EXPECT_EQ(IoNodeParent(vmdb_, dint_), sub_);
  EXPECT_EQ(IoNodeFirstChild(vmdb_, dint_), nullptr);
  EXPECT_EQ(IoNodeNextSibling(vmdb_, dint_), nullptr);
  EXPECT_EQ(IoNodeNextSibling(vmdb_, group_), nullptr);

  int outside = 0;
  EXPECT_EQ(IoNodeRecord(vmdb_, nullptr), nullptr);
  EXPECT_EQ(IoNodeRecord(vmdb_, &outside), nullptr) << "an area that is not inside the VMDB";
  EXPECT_EQ(IoNodePayload(vmdb_, &outside), nullptr);
}

TEST_F(IoNodeAccessTest, ReadsConvertFromTheChannelsType) {
  EXPECT_EQ(IoChannelGetReal(vmdb_, int_), -5.0f);
  EXPECT_EQ(IoChannelGetLreal(vmdb_, int_), -5.0);
  EXPECT_EQ(IoChannelGetDint(vmdb_, int_), -5);
  EXPECT_EQ(IoChannelGetLint(vmdb_, int_), -5);
  // The expected value comes from ConvertValue, so the test asks for the same conversion of a
  // negative number rather than fixing its result here.
  const int16_t minus_five = -5;
  uint32_t udint = 0;
  ConvertValue(&udint, &minus_five, kTypeUdint, kTypeInt);
  EXPECT_EQ(IoChannelGetUdint(vmdb_, int_), udint);
  EXPECT_EQ(IoChannelGetBool(vmdb_, dint_), 1);

  // Starts with all bits set, so bytes left unwritten by the conversion would spoil the 9.0.
  uint64_t buffer = ~0ull;
  EXPECT_EQ(IoChannelGetAs(vmdb_, dint_, kTypeLreal, &buffer), 1);
  double value;
  std::memcpy(&value, &buffer, sizeof value);
  EXPECT_EQ(value, 9.0);

  // Not channels: 0 and nothing written.
  EXPECT_EQ(IoChannelGetDint(vmdb_, group_), 0);
  IoChannelSetDint(vmdb_, sub_, 1);
  EXPECT_EQ(IoChannelVariable(vmdb_, root_, nullptr), nullptr);
}

TEST_F(IoNodeAccessTest, WritesHonourTheLockButARawAreaVariableHasNone) {
  Lock(2, kLock16Bit);
  Lock(3, kLock32Bit);
  // Neither 0 nor 1, so the checks show that the call really stored the lock state.
  uint8_t lock = 9;
  EXPECT_NE(IoChannelVariable(vmdb_, int_, &lock), nullptr);
  EXPECT_EQ(lock, 1);
  IoChannelSetDint(vmdb_, int_, 100);
  const int32_t hundred = 100;
  EXPECT_EQ(IoChannelSetAs(vmdb_, int_, kTypeDint, &hundred), 0);
  EXPECT_EQ(IoChannelGetDint(vmdb_, int_), -5) << "forced variables are left alone";
  IoChannelSetDint(vmdb_, dint_, 100);
  EXPECT_EQ(Dint(3), 9);

  IoChannelSetLint(vmdb_, raw_, 77);
  EXPECT_EQ(IoChannelGetDint(vmdb_, raw_), 77) << "bound by raw offset: never locked";
  // The variable lies at byte 8 of the raw area. The lock set above on 32-bit index 3 belongs to
  // DINT 3 and does not reach it.
  EXPECT_EQ(IoChannelVariable(vmdb_, raw_, &lock), VmdbTableData(vmdb_, kTableRawArea) + 8);
  EXPECT_EQ(lock, 0);

  VmdbTableData(vmdb_, kTableLockFlags)[2] = 0;
  // The fraction is dropped, not rounded: 12.75 is stored as 12.
  IoChannelSetReal(vmdb_, int_, 12.75f);
  EXPECT_EQ(IoChannelGetDint(vmdb_, int_), 12);
  EXPECT_EQ(IoChannelSetAs(vmdb_, int_, kTypeDint, &hundred), 1);
  EXPECT_EQ(IoChannelGetDint(vmdb_, int_), 100);
}

TEST_F(IoNodeAccessTest, StringChannelsCutToTheirMaximum) {
  const std::string text(300, 'x');
  struct Case {
    void* channel;
    uint32_t length;
    size_t stored;
  };
  // 40 is cut to the maximum of 20. 300 is 0x12C, whose low 8 bits are 44, which is below the
  // maximum of 50. The last case writes 3 characters over those 44, so the NUL has to move
  // forward.
  const Case cases[] = {
      {string20_, 40, 20},
      {string50_, 300, 44},  // only the low 8 bits count
      {string50_, 3, 3},
  };
  for (const Case& c : cases) {
    void* channel = c.channel;
    IoChannelSetString(vmdb_, channel, text.c_str(), c.length);
    const char* chars = IoChannelGetString(vmdb_, channel);
    ASSERT_NE(chars, nullptr);
    // The length is kept in the byte just before the characters.
    EXPECT_EQ(static_cast<uint8_t>(chars[-1]), c.stored) << c.length;
    EXPECT_EQ(std::strlen(chars), c.stored) << "a NUL follows the characters";
  }

  Lock(1, kLockString);
  IoChannelSetString(vmdb_, string20_, "new", 3);
  // Still the 20 characters from the first case above, as the locked write changed nothing.
  EXPECT_EQ(std::strlen(IoChannelGetString(vmdb_, string20_)), 20u);

  EXPECT_EQ(IoChannelGetString(vmdb_, int_), nullptr);
  uint64_t buffer = ~0ull;
  // A string channel has no numeric reading: the call answers 0 and clears the buffer, and the
  // write below is refused as well.
  EXPECT_EQ(IoChannelGetAs(vmdb_, string50_, kTypeDint, &buffer), 0);
  EXPECT_EQ(buffer, 0u);
  EXPECT_EQ(IoChannelSetAs(vmdb_, string50_, kTypeDint, &buffer), 0);
}

}  // namespace
}  // namespace velmora
