// The analog-output card: identification, conversion with calibration,
// command words, read-back and calibration memory.
#include <cmath>
#include <cstring>
#include <filesystem>

#include "ao_fixture.h"

namespace kovq::testing {
namespace {

using AoOutput = AoCardTest;

TEST_F(AoOutput, InitKnowsTheCardByItsIdAndVariant) {
  EXPECT_EQ(kov_quedd05U_Init(1), -1) << "no card in slot 1";
  EXPECT_EQ(kov_quedd05U_Init(-1), -1);
  EXPECT_EQ(kov_quedd05U_Init(8), -1);
  // This slot does hold a card, so the refusal comes from variant 0x90 and not from an empty slot.
  sim::InsertAoCard(2, CardSetup(0x90));
  EXPECT_EQ(kov_quedd05U_Init(2), -1);

  const struct {
    uint8_t variant;
    uint8_t mark;
    uint32_t tail;
  } cases[] = {{0xC0, 0x24, 56}, {0x80, 0x28, 104}};
  // Both tails fit 8 + 12 bytes per channel, with 4 channels for variant 0xC0 and 8 for 0x80, the
  // counts the channel-limit test relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.variant));
    sim::InsertAoCard(kSlot, CardSetup(c.variant));
    EXPECT_EQ(sim::CardState(kSlot), 0) << "a card never prepared";
    ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 255), c.mark);
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 254), 0x90);
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 253), 0xAA);
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 0), 0x11);
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 1), 1);
    // Checking the bytes on both sides of the tail pins the exact length Init writes to areas 1 to
    // 4; the rest of each area stays at 0xFF.
    for (uint32_t area = 1; area <= 4; ++area) {
      EXPECT_EQ(sim::CardMemory(kSlot, area, c.tail - 1), 0x00) << area;
      EXPECT_EQ(sim::CardMemory(kSlot, area, c.tail), 0xFF) << area;
      EXPECT_EQ(sim::CardMemory(kSlot, area, 255), 0xFF) << area;
    }
    int16_t status = 0;
    kov_quedd05U_GetPowerOnEnStatus(kSlot, &status);
    EXPECT_EQ(status, 1);
  }
  uint16_t firmware = 0;
  EXPECT_EQ(kov_quedd05U_GetFirmwareVersion(kSlot, &firmware), 0);
  EXPECT_EQ(firmware, 2);
}

// Codes span 0 to 65535 over the range and are returned as int16_t, so 65535 reads as -1. Ranges 2
// and 3 are bipolar and count from the middle: -2.5 V of 5 V is -16384, which goes to the
// converter as 16384. The gain then takes (code * 65535) >> 16, so 16384 becomes 16383 and 65535
// becomes 65534. Values beyond the range are limited first: 12 V gives the top code, which reads
// back as 10 * 65535 / 65536 V.
TEST_F(AoOutput, ValuesBecomeCodesAndCalibratedDaCodes) {
  const struct {
    int16_t range;
    float value;
    int16_t code;
    float read_back;
    uint16_t da;  // with gain 65535, offset 0
  } cases[] = {
      {1, 12.0f, -1 /* 65535 */, 9.99984741f, 65534},
      {2, -2.5f, -16384, -2.5f, 16383},
      {4, 3.0f, 0, 4.0f, 0},
      {3, 0.0f, 0, 0.0f, 32767},
      {0, 5.0f, -1, 4.99992371f, 65534},
      {5, 10.0f, -32768 /* 32768 */, 10.0f, 32767},
      {3, -11.0f, -32768, -10.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.range) + " " + std::to_string(c.value));
    ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 2, c.range, c.value), 0);
    EXPECT_EQ(Code(2), c.code);
    int16_t range = -1;
    EXPECT_FLOAT_EQ(Value(2, &range), c.read_back);
    EXPECT_EQ(range, c.range);
    EXPECT_EQ(sim::CardChannel(kSlot, 2).da, c.da);
  }
  // NaN compares false with both limits, so a plain comparison would not limit it. Range 1 starts
  // at 0 V, which makes its low end code 0.
  EXPECT_EQ(kov_quedd05U_WriteAO(kSlot, 2, 1, std::nanf("")), 0);
  EXPECT_EQ(Code(2), 0) << "NaN is the range's low end";
}

TEST_F(AoOutput, ASecondWriteInTheSameRangeSendsOnlyTheDataWord) {
  // Range 0 comes first so that the next write changes the range and has to send all three words;
  // clearing in between leaves only that write's commands.
  ASSERT_EQ(kov_quedd05U_WriteAOHex(kSlot, 5, 0, 0x1234), 0);
  sim::ClearCardCommands(kSlot);
  ASSERT_EQ(kov_quedd05U_WriteAOHex(kSlot, 5, 1, 0x1234), 0);
  // 0x1234 times 65535, shifted right by 16, is 0x1233, so the data word carries 0x12 and 0x33.
  // Channel 5 adds 0x21 to the first byte of both kinds of word, compared with 0x1C and 0x00 for
  // channel 0.
  const uint16_t da = static_cast<uint16_t>((65535u * 0x1234) >> 16);
  const Commands full = {{0x3D, 0x40, 0x11}, {0x21, static_cast<uint8_t>(da >> 8), static_cast<uint8_t>(da)},
                         {0x3D, 0x41, 0x51}};
  EXPECT_EQ(Sent(), full);
  sim::ClearCardCommands(kSlot);
  // The range is still 1, so the two control words are left out; 0x2000 becomes 0x1FFF through the
  // gain.
  ASSERT_EQ(kov_quedd05U_WriteAOHex(kSlot, 5, 1, 0x2000), 0);
  EXPECT_EQ(Sent(), (Commands{{0x21, 0x1F, 0xFF}}));
  EXPECT_TRUE(sim::CardChannel(kSlot, 5).on);
  EXPECT_EQ(sim::CardChannel(kSlot, 5).da, 0x1FFF);
  EXPECT_EQ(sim::CardMemory(kSlot, 0, 1), 3) << "output written by a program";
  // The records take three bytes per channel from byte 10, so that of channel 5 starts at byte 25.
  EXPECT_EQ(sim::CardMemory(kSlot, 0, 10 + 3 * 5), 1) << "the mode-0 record of channel 5";
}

TEST_F(AoOutput, TheConverterRangeFollowsTheFirmware) {
  const struct {
    uint8_t firmware;
    int16_t range;
    uint8_t sent;
  } cases[] = {{2, 4, 5}, {3, 4, 5}, {2, 5, 5}, {2, 3, 3}, {1, 4, 4}, {0, 4, 0}, {0, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.firmware) + " " + std::to_string(c.range));
    Insert(CardSetup(0x80, c.firmware));
    // The DA call takes a finished converter code: 100 is sent as 100, where the calibrated path
    // would make it 99.
    ASSERT_EQ(kov_quedd05U_DA(kSlot, 0, c.range, 100, -1), 0);
    EXPECT_EQ(Sent(), (Commands{{0x1C, 0x40, static_cast<uint8_t>(0x10 | c.sent)}, {0x00, 0x00, 100},
                                {0x1C, 0x41, static_cast<uint8_t>(0x50 | c.sent)}}));
  }
}

TEST_F(AoOutput, ChannelsPastTheLastAreTheLastAndBadArgumentsWriteNothing) {
  // Variant 0x80 has channels 0 to 7, so 9 lands on channel 7; with variant 0xC0 below, 6 lands on
  // channel 3.
  ASSERT_EQ(kov_quedd05U_WriteAOHex(kSlot, 9, 1, 1000), 0);
  EXPECT_EQ(Code(7), 1000);
  EXPECT_EQ(Code(9), 1000) << "read back limited the same way";
  Insert(CardSetup(0xC0));
  ASSERT_EQ(kov_quedd05U_WriteAOHex(kSlot, 6, 1, 1200), 0);
  EXPECT_EQ(Code(3), 1200);
  sim::ClearCardCommands(kSlot);
  // Each row has one bad argument and is otherwise valid. Only the first spells out std::tuple,
  // which fixes the element type for the bare braces after it.
  for (auto [slot, channel, range] : {std::tuple{-1, 0, 1}, {8, 0, 1}, {kSlot, -1, 1}, {kSlot, 0, 6}, {kSlot, 0, -1}}) {
    EXPECT_EQ(kov_quedd05U_WriteAO(slot, channel, static_cast<int16_t>(range), 1.0f), -1);
    EXPECT_EQ(kov_quedd05U_WriteAOHex(slot, channel, static_cast<int16_t>(range), 1), -1);
    EXPECT_EQ(kov_quedd05U_DA(slot, channel, static_cast<int16_t>(range), 1, -1), -1);
  }
  EXPECT_TRUE(Sent().empty());
}

// Writing gain and offset changes the card's memory only. The conversion uses a table in the
// library, which takes up the new pair when ReadAO_GainOffset reads it.
TEST_F(AoOutput, CalibrationLivesInCardMemoryUntilLoaded) {
  ASSERT_EQ(kov_quedd05U_WriteAO_GainOffset(kSlot, 1, 2, 0x8000, -2), 0);
  // Entries are ordered by range, then channel: range 2, channel 1 is entry 17. Its gain lies in
  // bytes 34 and 35 and its offset in 162 and 163, high byte first, so -2 is stored as 0xFF 0xFE.
  const uint32_t i = 8 * 2 + 1;
  EXPECT_EQ(sim::CardMemory(kSlot, 5, 2 * i), 0x80);
  EXPECT_EQ(sim::CardMemory(kSlot, 5, 2 * i + 1), 0x00);
  EXPECT_EQ(sim::CardMemory(kSlot, 5, 2 * i + 128), 0xFF);
  EXPECT_EQ(sim::CardMemory(kSlot, 5, 2 * i + 129), 0xFE);
  ASSERT_EQ(kov_quedd05U_WriteAOHex(kSlot, 1, 2, 0), 0);
  EXPECT_EQ(sim::CardChannel(kSlot, 1).da, 32767) << "the table still has gain 65535";
  uint16_t gain = 0;
  int16_t offset = 0;
  ASSERT_EQ(kov_quedd05U_ReadAO_GainOffset(kSlot, 1, 2, &gain, &offset), 0);
  EXPECT_EQ(gain, 0x8000);
  EXPECT_EQ(offset, -2);
  ASSERT_EQ(kov_quedd05U_WriteAOHex(kSlot, 1, 2, 0), 0);
  // Code 0 of a bipolar range is 32768 to the converter; times 0x8000, shifted right by 16, that
  // is 16384, and the offset is added afterwards.
  EXPECT_EQ(sim::CardChannel(kSlot, 1).da, 16384 - 2);

  ASSERT_EQ(kov_quedd05U_SaveAO_DefaultGainOffset(kSlot, 0, 0, 40000, 7), 0);
  ASSERT_EQ(kov_quedd05U_LoadAO_DefaultGainOffset(kSlot, 0, 0, &gain, &offset), 0);
  EXPECT_EQ(gain, 40000);
  EXPECT_EQ(offset, 7);
  // Recovery copies the default pair over the working one, which is why the normal read below
  // finds 40000 and 7.
  EXPECT_EQ(kov_quedd05U_RecoverAODefaultSetting(kSlot), 8);
  ASSERT_EQ(kov_quedd05U_ReadAO_GainOffset(kSlot, 0, 0, &gain, &offset), 0);
  EXPECT_EQ(gain, 40000);
  EXPECT_EQ(offset, 7);

  ASSERT_EQ(kov_quedd05U_SaveUserDate(kSlot, 7, 5, 2026, 12, 17), 0);
  uint16_t year = 0, month = 0, day = 0;
  ASSERT_EQ(kov_quedd05U_LoadUserDate(kSlot, 7, 5, &year, &month, &day), 0);
  EXPECT_EQ(year, 2026);
  EXPECT_EQ(month, 12);
  EXPECT_EQ(day, 17);
  // A date record takes four bytes, so channel 7 of range 5 starts at 4 * 47 = 188, with the
  // year's high byte, 7, first.
  EXPECT_EQ(sim::CardMemory(kSlot, 7, 4 * (8 * 5 + 7)), 2026 >> 8);
  ASSERT_EQ(kov_quedd05U_SaveDefaultDate(kSlot, 0, 0, 2020, 5, 12), 0);
  ASSERT_EQ(kov_quedd05U_LoadDefaultDate(kSlot, 0, 0, &year, &month, &day), 0);
  EXPECT_EQ(year * 10000 + month * 100 + day, 20200512);
  // Channel 8 is refused here, whereas the output calls limit it to the last channel.
  EXPECT_EQ(kov_quedd05U_LoadUserDate(kSlot, 8, 0, &year, &month, &day), -1);
  EXPECT_EQ(kov_quedd05U_ReadAO_GainOffset(kSlot, 0, 6, &gain, &offset), -1);
}

TEST_F(AoOutput, ReadBackSurvivesInitThroughTheInverseConversion) {
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 0, 0, 5.0f), 0);  // DA code 65534
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 1, 3, -3.0f), 0);
  // Kept before Init replaces the exact code with one computed back from the converter code. The
  // forward shift drops a fraction, so channel 1 may differ by one.
  const int16_t code1 = Code(1);
  ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
  EXPECT_EQ(Code(0), -1) << "DaToCode(65534) with gain 65535 is 65535";
  EXPECT_NEAR(Code(1), code1, 1) << "the inverse conversion is within one code";
}

TEST_F(AoOutput, AGainOfZeroInCardMemoryNeverDivides) {
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 0, 1, 5.0f), 0);
  // Only the card's memory changes here; Init loads the zero gain. Turning the converter code back
  // divides by the gain, so this case has to yield code 0, and the forward conversion then gives 0
  // as well.
  Calibrate(kSlot, 0, 0);
  ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
  EXPECT_EQ(Code(0), 0);
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 0, 1, 5.0f), 0);
  EXPECT_EQ(sim::CardChannel(kSlot, 0).da, 0);
}

TEST_F(AoOutput, RegistersMemoryBytesAndVersions) {
  // The register is 8 bits wide, so 0x1A5 reads back as 0xA5.
  Ou(kSlot, 40, 0x1A5);
  EXPECT_EQ(In(kSlot, 40), 0xA5);
  EXPECT_EQ(In(kSlot, 0), 5);
  EXPECT_EQ(kov_quedd05U_FRAM_WriteByte(kSlot, 9, 17, 0x5A), 0);
  EXPECT_EQ(sim::CardMemory(kSlot, 9, 17), 0x5A);
  uint8_t byte = 0;
  EXPECT_EQ(kov_quedd05U_FRAM_ReadByte(kSlot, 9, 17, &byte), 0);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(kov_quedd05U_GetLibVersion(), 0x1101);
  char date[16] = {};
  kov_quedd05U_GetLibDate(date);
  EXPECT_STREQ(date, "May 12 2020");
  kov_quedd05U_InitDC2DC(kSlot);
  EXPECT_EQ(Sent(), (Commands{{0x1C, 0x60, 0x04}, {0x3C, 0x60, 0x04}}));
}

TEST_F(AoOutput, BusyCardsAreWaitedForAtMostTheirCounts) {
  Insert(CardSetup(0x80, 2, 1000));
  const uint64_t before = sim::Accesses();
  ASSERT_EQ(kov_quedd05U_DA(kSlot, 0, 1, 1, -1), 0);
  EXPECT_EQ(Sent().size(), 3u) << "the access goes on after 201 status reads";
  // The card stays busy for 1000 reads, more than the library waits. Each of the three command
  // words costs 201 status reads and 3 further accesses, 612 in all.
  EXPECT_EQ(sim::Accesses() - before, 3u * (3 + 201));
}

TEST_F(AoOutput, CardMemoryInAFileOutlivesTheCard) {
  // The process id keeps test runs in parallel from sharing a file, and the removal below clears a
  // leftover from an earlier run.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kovq_card_" + std::to_string(::getpid()) + ".bin");
  std::filesystem::remove(file);
  Insert(CardSetup(0x80, 2, 0, file.string()));
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 0, 1, 2.0f), 0);
  sim::RemoveCard(kSlot);
  EXPECT_EQ(kov_quedd05U_Init(kSlot), -1);
  sim::InsertAoCard(kSlot, CardSetup(0x80, 2, 0, file.string()));
  EXPECT_EQ(std::filesystem::file_size(file), 32u * 256u) << "areas 0-31 of 256 bytes";
  EXPECT_EQ(sim::CardMemory(kSlot, 0, 253), 0xAA);
  ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
  // A program's write leaves 3 in this byte, so 1 shows that the power-up replaced the state kept
  // in the file.
  EXPECT_EQ(sim::CardMemory(kSlot, 0, 1), 1) << "fixed power-on values ran at power-up";
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kovq::testing
