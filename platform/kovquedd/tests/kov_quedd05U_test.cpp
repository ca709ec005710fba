/*
 * Checks the output library against three cards: Q05U in slot 1, Q03U in slot 2 and Q02H in slot
 * 3, which it must refuse. Writes need a successful init of the same slot first, so the write
 * tests start with one. Each result is compared with the output the simulated card recorded.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kovquedd/kov_quedd05U.h"
#include "kovquedd/quedd05_registers.h"
#include "kovsdk/kovsdk_sim.h"

namespace {

class Quedd05Test : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KOVSDK_BACKPLANE");
    kovsim_Reload();
    kovsim_BackplaneReset();
    kovsim_SetCard(1, "Q05U");
    kovsim_SetCard(2, "Q03U");
    kovsim_SetCard(3, "Q02H");
  }
  void TearDown() override { kovsim_Reload(); }
};

TEST_F(Quedd05Test, InitAnswersByTheCardInTheSlot) {
  EXPECT_EQ(kov_quedd05U_Init(1), 0);
  EXPECT_EQ(kov_quedd05U_Init(3), -1) << "another kind of card";
  EXPECT_EQ(kov_quedd05U_Init(4), -1) << "no card";
  kovquedd05::SetVariant(1, 6);
  EXPECT_EQ(kov_quedd05U_Init(1), 0xFFFF);
  EXPECT_EQ(static_cast<int16_t>(kov_quedd05U_Init(1)), -1) << "as a 16-bit caller sees it";
  kovquedd05::SetFirmware(2, 0x93);
  uint16_t version = 0xFFFF;
  EXPECT_EQ(kov_quedd05U_GetFirmwareVersion(2, &version), 0);
  EXPECT_EQ(version, 0x93);
  // Slot 2 holds a card that the firmware query accepts, but nothing has initialised it here.
  EXPECT_EQ(kov_quedd05U_WriteAOHex(2, 0, 0, 1), -1) << "a write before a successful init";
}

TEST_F(Quedd05Test, EngineeringValuesAreLimitedAndConverted) {
  ASSERT_EQ(kov_quedd05U_Init(1), 0);
  struct Case {
    int16_t range;
    float value;
    uint16_t raw;
  };
  // Unipolar ranges use the whole unsigned word: range 1 at 5 of 10 gives 32768. Ranges 2 and 3
  // are signed, so -5 and -11 both end at 0x8000. Values beyond a range stop at its end, and NAN
  // gives 0.
  const Case cases[] = {
      {1, 5.0f, 32768},  {0, 5.0f, 65535},  {4, 20.0f, 65535}, {2, -5.0f, 0x8000}, {3, 10.0f, 32767},
      {0, 6.0f, 65535},  {1, -0.5f, 0},     {4, 2.0f, 0},      {5, 10.0f, 32768},  {3, -11.0f, 0x8000},
      {5, NAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range) + " at " + std::to_string(c.value));
    ASSERT_EQ(kov_quedd05U_WriteAO(1, 5, c.range, c.value), 0);
    const kovquedd05::LastOutput out = kovquedd05::Output(1, 5);
    EXPECT_TRUE(out.written);
    EXPECT_EQ(out.raw, c.raw);
    EXPECT_EQ(out.range, c.range);
  }
  // The signed argument is read as 32768 on this unipolar range: 4 + 16 x 32768 / 65536 = 12.
  ASSERT_EQ(kov_quedd05U_WriteAOHex(1, 0, 4, static_cast<int16_t>(0x8000)), 0);
  EXPECT_FLOAT_EQ(kovquedd05::Output(1, 0).value, 12.0f) << "half of 4-20 mA";
  ASSERT_EQ(kov_quedd05U_WriteAOHex(1, 0, 3, -16384), 0);
  EXPECT_FLOAT_EQ(kovquedd05::Output(1, 0).value, -5.0f);
}

TEST_F(Quedd05Test, TheChannelIsLimitedAndTheWatchdogRefusesWrites) {
  ASSERT_EQ(kov_quedd05U_Init(2), 0);
  EXPECT_EQ(kov_quedd05U_WriteAOHex(2, 7, 1, 100), 0);
  EXPECT_EQ(kovquedd05::Output(2, 3).raw, 100) << "channel 7 of a four-channel card is its last";
  kovquedd05::SetWatchdog(2, true, false);
  EXPECT_EQ(kov_quedd05U_WriteAOHex(2, 0, 1, 5), -7);
  EXPECT_EQ(kov_quedd05U_WriteAO(2, 0, 1, 5.0f), -7);
  EXPECT_FALSE(kovquedd05::Output(2, 0).written);
  // With both flags set the same write clears the trip and goes through; no new init is needed.
  kovquedd05::SetWatchdog(2, true, true);
  EXPECT_EQ(kov_quedd05U_WriteAOHex(2, 0, 1, 5), 0);
  EXPECT_FALSE(kovquedd05::WatchdogTripped(2)) << "an enabled watchdog's trip is reset";
  EXPECT_EQ(kovquedd05::Output(2, 0).raw, 5);
}

}  // namespace
