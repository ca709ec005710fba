/*
 * Checks the status bits and the date and time stamps that belong to a variable, kept in a record
 * directly behind its symbol table entry. The fixture builds a code image with four symbols, sizes
 * a VMDB for it and then builds the symbol table, and the lookups depend on that order. Tests go
 * through the functions that take a type and an index, and compare the outcome with the record
 * reached by symbol name.
 */
#include "foundation/variable_properties.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/os_clock.h"
#include "foundation/type_code.h"
#include "symbol_vmdb.h"

namespace velmora {
namespace {

using tools::CodeImageBuilder;
using tools::SymbolSectionWriter;
using tools::SymbolDesc;
using tools::ValueTable;

SymbolDesc Var(uint16_t type, uint16_t index, const char* name, bool properties = true) {
  SymbolDesc s;
  s.type_code = type;
  s.index = index;
  s.name = name;
  s.properties = properties;
  return s;
}

// INT 7, DINT 1 and DINT 2 carry properties; DINT 3 does not, although the
// table has room for them.
class VariablePropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SymbolSectionWriter symbols;
    symbols.SetProperties(true)
        .Add(Var(kTypeInt, 7, "Level"))
        .Add(Var(kTypeDint, 1, "Source"))
        .Add(Var(kTypeDint, 2, "Target"))
        .Add(Var(kTypeDint, 3, "Bare", false));
    CodeImageBuilder builder;
    builder.SetSizing(ValueTable::k16Bit, 15, 15, 0).SetSizing(ValueTable::k32Bit, 15, 15, 0);
    builder.SetSymbolSection(symbols.Bytes());
    image_ = builder.Build();
    vmdb_ = SizeSymbolVmdb({image_.data(), static_cast<uint32_t>(image_.size())});
    ASSERT_TRUE(vmdb_);
    ASSERT_EQ(BuildSymbolTable(vmdb(), {image_.data(), static_cast<uint32_t>(image_.size())}), 0);
  }
  // One test freezes the clock and fixes the time zone. Without the release both settings would
  // carry over into later tests.
  void TearDown() override { ClockReleaseAll(); }

  Vmdb* vmdb() const { return vmdb_.get(); }
  // Goes from the name to the symbol entry and from there to its record. The result is null for
  // "Bare", whose entry has no properties.
  PropertyRecord* Of(const char* name) const { return SymbolProperties(vmdb(), FindSymbolByName(vmdb(), name)); }

  // Declared before vmdb_ and therefore destroyed after it, since the VMDB has this image
  // attached.
  std::vector<uint8_t> image_;
  VmdbPtr vmdb_;
};

TEST_F(VariablePropertiesTest, StatusBitsMapOntoTheTwoWords) {
  struct {
    // Bits 0 to 31 live in status_low and 32 to 63 in status_high, so bit 32 is the lowest bit of
    // the high word. From 64 on the calls answer 0 and change nothing.
    uint32_t bit;
    uint32_t high, low;
    uint16_t result;
  } cases[] = {
      {0, 0, 0x00000001, 1},
      {31, 0, 0x80000000, 1},
      {32, 0x00000001, 0, 1},
      {63, 0x80000000, 0, 1},
      {64, 0, 0, 0},
      {0xFFFFFFFF, 0, 0, 0},
  };
  PropertyRecord* record = Of("Level");
  ASSERT_NE(record, nullptr);
  for (const auto& c : cases) {
    *record = {};
    EXPECT_EQ(SetVariableBit(vmdb(), kTypeInt, 7, c.bit, 1), c.result) << c.bit;
    EXPECT_EQ(record->status_high, c.high) << c.bit;
    EXPECT_EQ(record->status_low, c.low) << c.bit;
    EXPECT_EQ(TestVariableBit(vmdb(), kTypeInt, 7, c.bit), c.result) << c.bit;
    EXPECT_EQ(SetVariableBit(vmdb(), kTypeInt, 7, c.bit, 0), c.result) << c.bit;
    EXPECT_EQ(TestVariableBit(vmdb(), kTypeInt, 7, c.bit), 0) << c.bit;
  }
  // Read before the bit is set, so that the 1 below can only come from the write through INT.
  EXPECT_EQ(TestVariableBit(vmdb(), kTypeUint, 7, 5), 0);
  SetVariableBit(vmdb(), kTypeInt, 7, 5, 1);
  EXPECT_EQ(TestVariableBit(vmdb(), kTypeUint, 7, 5), 1) << "the unsigned twin names the same record";
  // Bit 5 is still set in the low word, so the clear has something to remove in both words.
  record->status_high = 0xFFFF;
  EXPECT_EQ(ClearVariableBits(vmdb(), kTypeUint, 7), 1);
  EXPECT_EQ(record->status_high | record->status_low, 0u);
}

TEST_F(VariablePropertiesTest, StampsAreStoredAsGivenAndCopiedSelectively) {
  EXPECT_EQ(SetVariableDate(vmdb(), kTypeDint, 1, 0x07E8030F), 1);
  // Written through UDINT and read back through DINT, which share one record. The value is
  // milliseconds since midnight: 47109000 is 13:05:09.
  EXPECT_EQ(SetVariableTime(vmdb(), kTypeUdint, 1, 47109000), 1);
  EXPECT_EQ(GetVariableDate(vmdb(), kTypeDint, 1), 0x07E8030Fu);
  EXPECT_EQ(GetVariableTime(vmdb(), kTypeDint, 1), 47109000u);
  SetVariableBit(vmdb(), kTypeDint, 1, 40, 1);

  PropertyRecord* target = Of("Target");
  *target = {0x11, 0x22, 0x33, 0x44};
  // The target index comes before the source index. The last two arguments choose what is copied:
  // first the status bits, then the two stamps.
  EXPECT_EQ(CopyVariableProperties(vmdb(), kTypeDint, 2, 1, 0, 1), 1);
  EXPECT_EQ(target->status_high, 0x11u) << "bits not asked for";
  EXPECT_EQ(target->status_low, 0x22u);
  EXPECT_EQ(target->date, 0x07E8030Fu);
  EXPECT_EQ(target->time_of_day, 47109000u);
  EXPECT_EQ(CopyVariableProperties(vmdb(), kTypeDint, 2, 1, 1, 0), 1);
  // Bit 40 of the source is bit 8 of the high word, 0x100. The copy replaces both words: merging
  // would have given 0x111 here and kept 0x22 in the low word.
  EXPECT_EQ(target->status_high, 0x100u);
  EXPECT_EQ(target->status_low, 0u);

  EXPECT_EQ(CopyVariableProperties(vmdb(), kTypeDint, 2, 3, 1, 1), 0) << "source without a record";
  EXPECT_EQ(CopyVariableProperties(vmdb(), kTypeDint, 3, 1, 1, 1), 0) << "target without a record";
  EXPECT_EQ(target->status_high, 0x100u);
}

TEST_F(VariablePropertiesTest, StampsNowTakeLocalOrUtcTime) {
  // 2024-03-15 23:30:00 UTC is already 2024-03-16 00:30:00 an hour east.
  ClockFreezeWallTime(1710545400, 250);
  ClockFixZone(3600, ZoneState::Standard);

  EXPECT_EQ(StampVariableNow(vmdb(), kTypeDint, 1), 1);
  // The date packs year, month and day: 0x07E8 is 2024, 0x03 is March and 0x10 is the 16th, the
  // local day.
  EXPECT_EQ(GetVariableDate(vmdb(), kTypeDint, 1), 0x07E80310u);
  EXPECT_EQ(GetVariableTime(vmdb(), kTypeDint, 1), 30u * 60 * 1000);

  EXPECT_EQ(StampVariableNowUtc(vmdb(), kTypeDint, 2), 1);
  EXPECT_EQ(GetVariableDate(vmdb(), kTypeDint, 2), 0x07E8030Fu);
  // In UTC it is still 23:30 on the 15th, 84600000 milliseconds after midnight.
  EXPECT_EQ(GetVariableTime(vmdb(), kTypeDint, 2), (23u * 3600 + 30 * 60) * 1000);
}

TEST_F(VariablePropertiesTest, VariablesWithoutARecordAnswerZero) {
  // This is where the record of "Bare" would be. Nonzero values there make a getter that reads it,
  // or a setter that writes it, fail the checks below.
  PropertyRecord* bare = reinterpret_cast<PropertyRecord*>(FindSymbolByName(vmdb(), "Bare") + 1);
  *bare = {1, 2, 3, 4};
  struct {
    uint16_t type, index;
  } missing[] = {{kTypeDint, 3}, {kTypeDint, 9}, {kTypeReal, 1}};
  // DINT 3 has a symbol but no properties, and DINT 9 has no symbol. REAL 1 has none either,
  // although it shares its table with DINT 1: the type has to match as well as the index.
  for (const auto& m : missing) {
    EXPECT_EQ(SetVariableBit(vmdb(), m.type, m.index, 1, 1), 0);
    EXPECT_EQ(TestVariableBit(vmdb(), m.type, m.index, 1), 0);
    EXPECT_EQ(ClearVariableBits(vmdb(), m.type, m.index), 0);
    EXPECT_EQ(SetVariableDate(vmdb(), m.type, m.index, 7), 0);
    EXPECT_EQ(GetVariableDate(vmdb(), m.type, m.index), 0u);
    EXPECT_EQ(SetVariableTime(vmdb(), m.type, m.index, 7), 0);
    EXPECT_EQ(GetVariableTime(vmdb(), m.type, m.index), 0u);
    EXPECT_EQ(StampVariableNow(vmdb(), m.type, m.index), 0);
    EXPECT_EQ(StampVariableNowUtc(vmdb(), m.type, m.index), 0);
  }
  // The literal spells the four 32-bit values 1 to 4 in little-endian byte order.
  EXPECT_EQ(std::memcmp(bare, "\1\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0", 16), 0) << "nothing written behind the entry";
  EXPECT_EQ(Of("Bare"), nullptr);
  EXPECT_EQ(VariablePropertiesByAddress(vmdb(), SymbolVariableData(vmdb(), FindSymbolByName(vmdb(), "Bare"))),
            nullptr);
}

TEST_F(VariablePropertiesTest, FoundByTheVariablesAddress) {
  void* level = SymbolVariableData(vmdb(), FindSymbolByName(vmdb(), "Level"), 2);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(VariablePropertiesByAddress(vmdb(), level), Of("Level"));
  // An entry takes 24 bytes and the record starts right behind them.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(Of("Level")),
            reinterpret_cast<uint8_t*>(FindSymbolByName(vmdb(), "Level")) + 24);
  EXPECT_EQ(VariablePropertiesByAddress(vmdb(), nullptr), nullptr);
  // A local variable lies outside the VMDB block, so its address belongs to no variable.
  int outside = 0;
  EXPECT_EQ(VariablePropertiesByAddress(vmdb(), &outside), nullptr);
}

TEST(VariableProperties, NoneInATableOf24ByteEntries) {
  SymbolSectionWriter symbols;
  // SetProperties is not called on this writer, so the entries have no room for a record. Looking
  // 24 bytes on would land behind the entry, in memory that is not a record.
  symbols.Add(Var(kTypeDint, 1, "Plain", false));
  CodeImageBuilder builder;
  builder.SetSymbolSection(symbols.Bytes());
  const std::vector<uint8_t> image = builder.Build();
  const CodeImage view{image.data(), static_cast<uint32_t>(image.size())};
  VmdbPtr vmdb = SizeSymbolVmdb(view);
  ASSERT_TRUE(vmdb);
  ASSERT_EQ(BuildSymbolTable(vmdb.get(), view), 0);
  EXPECT_EQ(SymbolProperties(vmdb.get(), SymbolAt(vmdb.get(), 0)), nullptr);
  EXPECT_EQ(SetVariableDate(vmdb.get(), kTypeDint, 1, 5), 0);
}

}  // namespace
}  // namespace velmora
