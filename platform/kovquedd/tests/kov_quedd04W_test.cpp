/*
 * Checks digital and analog calls on a Q04 card in slot 3 against the simulated card state behind
 * them. Each test sets that state directly or writes through the library, then compares the
 * results with the registers. The fixture rebuilds the backplane for each test, so no outputs
 * carry over.
 */
#include <gtest/gtest.h>

#include "kovquedd/kov_quedd04W.h"
#include "kovquedd/quedd04_registers.h"
#include "kovsdk/kovsdk_sim.h"

namespace {

class Quedd04Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this setting the backplane is private to the process, so no other process can change
    // the cards under test.
    unsetenv("KOVSDK_BACKPLANE");
    kovsim_Reload();
    kovsim_BackplaneReset();
    kovsim_SetCard(3, "Q04");
  }
  void TearDown() override { kovsim_Reload(); }
};

TEST_F(Quedd04Test, DigitalInputsAndOutputsAreTheCardsWords) {
  kovquedd04::SetInputs(3, 2);
  EXPECT_EQ(kov_quedd04W_WriteDOBit(3, 1, 1), 0);
  EXPECT_EQ(kov_quedd04W_WriteDOBit(3, 2, 1), -2);
  EXPECT_EQ(kovquedd04::Outputs(3), 2u);
  // Filled with 9 so that a word or flag the read leaves untouched shows.
  uint16_t words[2] = {9, 9};
  uint8_t inputs[2] = {9, 9};
  uint8_t outputs[2] = {9, 9};
  EXPECT_EQ(kov_quedd04W_ReadDIO(3, &words[0], &words[1], inputs, outputs), 0);
  EXPECT_EQ(words[0], 2);
  EXPECT_EQ(words[1], 2);
  EXPECT_EQ(inputs[0], 0);
  EXPECT_NE(inputs[1], 0);
  EXPECT_EQ(outputs[0], 0);
  EXPECT_NE(outputs[1], 0);
  EXPECT_EQ(kov_quedd04W_WriteDOBit(3, 1, 0), 0);
  EXPECT_EQ(kovquedd04::Outputs(3), 0u);
  EXPECT_EQ(kov_quedd04W_ReadDIO(3, &words[0], &words[1], nullptr, outputs), -2);
  EXPECT_EQ(kov_quedd04W_ReadDIO(4, &words[0], &words[1], inputs, outputs), -1) << "empty slot";
}

TEST_F(Quedd04Test, SixAnalogInputsAndTwoOutputsScaledByRange) {
  kovquedd::SetAiRaw(3, 5, -1);
  int16_t raw = 0;
  float value = 0.0f;
  EXPECT_EQ(kov_quedd04W_ReadAIHex(3, 5, 4, &raw), 0);
  EXPECT_EQ(raw, -1);
  EXPECT_EQ(kovquedd::LastRange(3, 5), 4);
  EXPECT_EQ(kov_quedd04W_ReadAI(3, 6, 0, &value), -2);
  EXPECT_EQ(kov_quedd04W_ReadAIHex(3, 0, 5, &raw), -2);

  struct Case {
    int16_t range;
    float value;
    int16_t raw;
  };
  // The words fit a scale of 32768 held at 32767: on range 2, 5 of 10 gives 16384, and -1 is
  // limited to 0.
  const Case cases[] = {{0, -10.0f, -32768}, {0, 10.0f, 32767}, {1, 2.5f, 16384},
                        {2, 5.0f, 16384},    {2, -1.0f, 0},     {3, 9.0f, 32767}, {4, 10.0f, 16384}};
  for (const Case& c : cases) {
    EXPECT_EQ(kov_quedd04W_WriteAO(3, 1, c.range, c.value), 0);
    EXPECT_EQ(static_cast<int16_t>(kovquedd04::Output(3, 1).raw), c.raw) << c.range << " " << c.value;
    EXPECT_EQ(kovquedd04::Output(3, 1).range, c.range);
    // The value is kept as passed: -1 on range 2 reads back as -1 although its raw word is 0.
    EXPECT_EQ(kovquedd04::Output(3, 1).value, c.value);
  }
  EXPECT_EQ(kov_quedd04W_WriteAOHex(3, 0, 2, 16384), 0);
  EXPECT_EQ(kovquedd04::Output(3, 0).value, 5.0f);
  EXPECT_EQ(kov_quedd04W_WriteAOHex(3, 2, 0, 1), -2);
  EXPECT_EQ(kov_quedd04W_WriteAO(3, 0, 5, 1.0f), -2);
  EXPECT_EQ(kovquedd04::Output(3, 0).value, 5.0f) << "a refused write leaves the last output";
}

}  // namespace
