/*
 * Drives two analog input libraries against the same simulated Q02H card in slot 2. Register
 * values are set first and read back through the calls; a second test covers refused and injected
 * answers. Both libraries reach the same registers, which is why an init through either raises the
 * same count.
 */
#include <gtest/gtest.h>

#include "kovquedd/kov_quedd01W.h"
#include "kovquedd/kov_quedd02HW.h"
#include "kovquedd/quedd_ai_registers.h"
#include "kovsdk/kovsdk_sim.h"

namespace {

class QueddAiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KOVSDK_BACKPLANE");
    kovsim_Reload();
    kovsim_BackplaneReset();
    kovsim_SetCard(2, "Q02H");
  }
  void TearDown() override { kovsim_Reload(); }
};

TEST_F(QueddAiTest, ReadsTheRegistersOfTheCardInTheSlot) {
  // Neighbouring channels hold different words, so a read of the wrong one shows.
  kovquedd::SetAiRaw(2, 3, -1);
  kovquedd::SetAiRaw(2, 2, 0x1234);
  kovquedd::SetAiValue(2, 30, 4.25f);
  kovquedd::SetJumper(2, 1);
  kovquedd::SetFirmware(2, 0x0102);
  EXPECT_EQ(kov_quedd02HW_Init(2), 0);
  EXPECT_EQ(kovquedd::InitCount(2), 1u);
  uint32_t version = 0;
  int16_t word = 0;
  float value = 0.0f;
  EXPECT_EQ(kov_quedd02HW_GetFirmwareVersion(2, &version), 0);
  EXPECT_EQ(version, 0x0102u);
  EXPECT_EQ(kov_quedd02HW_GetSingleEndJumper(2, &word), 0);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(kov_quedd02HW_ReadAIHex(2, 3, 1, &word), 0);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(kov_quedd02HW_ReadAIHex(2, 2, 1, &word), 0);
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(kov_quedd02HW_ReadAI(2, 30, 4, &value), 0);
  EXPECT_EQ(value, 4.25f);
  EXPECT_EQ(kovquedd::LastRange(2, 30), 4);
  EXPECT_EQ(kovquedd::LastRange(2, 3), 1);
  // A channel not read since the reset has no range, shown as -1.
  EXPECT_EQ(kovquedd::LastRange(2, 0), -1);
  // The 16-bit library answers its queries in the result.
  EXPECT_EQ(kov_quedd01W_GetFirmwareVer_L1(2), 0x0102);
  EXPECT_EQ(kov_quedd01W_GetSingleEndJumper(2), 1);
}

TEST_F(QueddAiTest, FailsForNoCardBadArgumentsAndInjectedAnswers) {
  int16_t word = 7;
  float value = 0.0f;
  EXPECT_EQ(kov_quedd02HW_Init(5), -1) << "empty slot";
  // A negative slot is refused before it is used as an unsigned index.
  EXPECT_EQ(kov_quedd02HW_Init(-3), -1);
  EXPECT_EQ(kov_quedd02HW_ReadAIHex(2, 32, 0, &word), -2);
  EXPECT_EQ(kov_quedd02HW_ReadAIHex(2, -1, 0, &word), -2);
  EXPECT_EQ(kov_quedd01W_ReadAIHex(2, 0, 5, &word), -2);
  EXPECT_EQ(kov_quedd02HW_ReadAI(2, 0, 0, nullptr), -2);
  EXPECT_EQ(word, 7) << "a failed read leaves the word";
  // Pulling keeps the model and the slot's words, so the same card can be put back.
  kovsim_PullCard(2);
  EXPECT_EQ(kov_quedd01W_ReadAI(2, 0, 0, &value), -1);
  kovsim_PutBackCard(2);
  kovsim_FailNext("kov_quedd01W_Init", 2, 1, 9);
  EXPECT_EQ(kov_quedd01W_Init(2), 9);
  EXPECT_EQ(kov_quedd01W_Init(2), 0);
  EXPECT_EQ(kovquedd::InitCount(2), 1u) << "the injected call did nothing";
  // The log counts the injected call too, hence 2 against one real init.
  EXPECT_EQ(kovsim_CallCount("kov_quedd01W_Init", 2), 2u);
}

}  // namespace
