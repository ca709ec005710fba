/*
 * Runs the analog output cards against the simulated backplane. Each test opens a SlotTree, sets
 * variables, runs cycles and looks at what the library received, both in the call log and in the
 * simulated output registers. Engineering values pass two stages, the card's limit and the
 * library's conversion to a raw word, and the tests check them separately. Two families behave
 * differently: the cards written through kov_quedd05U latch a refused write, whereas the voltage
 * and current card ignores the results of its writes.
 */
#include <bit>
#include <cmath>

#include "kovquedd/quedd05_registers.h"
#include "slotio_fixture.h"

namespace velmora::vada::testing {
namespace {

using kovquedd05::Output;

constexpr uint32_t kQ05U = 0xA0055500;
constexpr uint32_t kQ03U = 0xA0035500;
constexpr uint32_t kQ03 = 0xA0030000;

class AnalogOutputCardTest : public SlotIoTest {
 protected:
  // The float the card handed to kov_quedd05U_WriteAO last.
  static float LastValueSent() {
    const std::string log = CallLog();
    // The space at the end keeps kov_quedd05U_WriteAOHex from matching, and rfind picks the latest
    // call.
    const size_t at = log.rfind("kov_quedd05U_WriteAO ");
    if (at == std::string::npos) return -999.0f;
    const size_t hex = log.find("0x", at);
    // The log prints the float's bits in hexadecimal. Skipping "0x" and letting stoul stop at the
    // next space leaves just those bits, which bit_cast turns back into the float without
    // conversion.
    return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(log.substr(hex + 2), nullptr, 16)));
  }
};

TEST_F(AnalogOutputCardTest, EngineeringValuesAreLimitedToTheirRangeAndScaledByItsMeaning) {
  struct Case {
    const char* range;
    float variable;
    float sent;
    uint16_t raw;  // as the library converted it
  };
  // 12 mA on 4~20mA is (12 - 4) / 16, half of 65535, so 32767.5 becomes 32768; 10 mA on 0~20mA is
  // the same half. 2 mA passes the card's limit unchanged and becomes 0 only in the library, which
  // is why sent and raw are separate columns.
  const Case cases[] = {
      {"4~20mA", 2.0f, 2.0f, 0},          // the card's limit is 0-20; the library's 4-20
      {"4~20mA", 25.0f, 20.0f, 65535},    {"4~20mA", -1.0f, 0.0f, 0},
      {"4~20mA", 12.0f, 12.0f, 32768},    {"0~20mA", 10.0f, 10.0f, 32768},  // 0-20 mA scaling
      {"0~5V", 6.0f, 5.0f, 65535},        {"+/-5V", -6.0f, -5.0f, 0x8000},
      {"0~10V", -0.5f, 0.0f, 0},          {"0~10V", 5.0f, 5.0f, 32768},
      {"+/-10V", 12.5f, 10.0f, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + std::to_string(c.variable));
    kovsim_BackplaneReset();
    Cards({{1, "Q05U"}});
    SlotTree tree;
    // Code 0x306 is an output with index 6, hence the look at Output(1, 6) below.
    tree.Card(1, kQ05U).Channel(0x306, kTypeReal, 10, Parameters(c.range, "EU")).Status(20, 1, 1);
    Open(tree);
    Real(10) = c.variable;
    Exchange();
    EXPECT_EQ(LastValueSent(), c.sent);
    EXPECT_EQ(Output(1, 6).raw, c.raw);
    EXPECT_EQ(StatusOf(20, 1, 1), "1 Q05U 0");
    Close();
  }
}

TEST_F(AnalogOutputCardTest, RawValuesAreTheLowSixteenBitsWhateverTheRange) {
  Cards({{1, "Q05U"}});
  SlotTree tree;
  tree.Card(1, kQ05U);
  const char* ranges[] = {"+/-10V", "0~5V", "4~20mA", "+/-5V"};
  for (uint16_t i = 0; i < 4; ++i) tree.Channel(0x300 + i, kTypeDint, static_cast<uint16_t>(10 + i), Parameters(ranges[i], "ADC"));
  tree.Channel(0x204, kTypeDint, 14, Parameters("0~10V", "ADC"));  // an input code is an output here
  Open(tree);
  // 70000 keeps its low 16 bits, 70000 - 65536 = 4464, and -32768 becomes 0x8000. No value is
  // limited, though the ranges include signed and unsigned ones.
  const int32_t values[] = {70000, 40000, 65535, -32768, 1234};
  const uint16_t raws[] = {4464, 40000, 0xFFFF, 0x8000, 1234};
  for (uint16_t i = 0; i < 5; ++i) Dint(static_cast<uint16_t>(10 + i)) = values[i];
  Exchange();
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Output(1, i).raw, raws[i]) << i;
    EXPECT_TRUE(Output(1, i).written);
  }
  // The same word seen as signed: 40000 - 65536 = -25536.
  EXPECT_EQ(static_cast<int16_t>(Output(1, 1).raw), -25536);
}

TEST_F(AnalogOutputCardTest, ANaNIsNeverSentAndTheLastOutputStays) {
  Cards({{1, "Q05U"}});
  SlotTree tree;
  tree.Card(1, kQ05U).Channel(0x300, kTypeReal, 10, Parameters("0~10V", "EU")).Status(20, 1, 1);
  Open(tree);
  // A good value goes out first, so there is an output to preserve: 5 V of 0~10V is half scale,
  // 32768.
  Real(10) = 5.0f;
  Exchange();
  ASSERT_EQ(Output(1, 0).raw, 32768);
  // Comparisons with NaN are false, so a limit built from them would let it through. The write has
  // to be skipped, and skipping it does not count as an error: the state stays 0.
  Real(10) = std::nanf("");
  kovsim_ClearCallLog();
  Exchange();
  EXPECT_EQ(Calls("kov_quedd05U_WriteAO"), 0u);
  EXPECT_EQ(Output(1, 0).raw, 32768);
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q05U 0");
}

TEST_F(AnalogOutputCardTest, EachClassServesItsChannelIndexesAndRangesOfOtherCardsDropTheChannel) {
  Cards({{1, "Q03U"}, {2, "V04U"}});
  SlotTree tree;
  tree.Card(1, kQ03U);
  // Nine channels exceed both cards, which serve 4 and 8. They can share one variable because only
  // the number of write calls is checked.
  for (uint16_t i = 0; i < 9; ++i) tree.Channel(0x300 + i, kTypeDint, 10, Parameters("0~10V", "ADC"));
  tree.Card(2, 0xB0045500);
  for (uint16_t i = 0; i < 9; ++i) tree.Channel(0x300 + i, kTypeDint, 11, Parameters("0~10V", "ADC"));
  // Input cards accept these two ranges in their own tests, but this output card takes neither,
  // and it drops them without a trace.
  tree.Channel(0x300, kTypeDint, 12, Parameters("+/-20mA", "ADC")).Channel(0x300, kTypeDint, 12, Parameters("+/-2.5V", "ADC"));
  Open(tree);
  Dint(12) = 99;
  Exchange();
  EXPECT_EQ(Calls("kov_quedd05U_WriteAOHex", 1), 4u) << "0 to 3";
  EXPECT_EQ(Calls("kov_quedd05U_WriteAOHex", 2), 8u) << "0 to 7; the foreign ranges are dropped";
  EXPECT_EQ(Traces().size(), 0u);
}

TEST_F(AnalogOutputCardTest, ARefusedWriteLatchesUntilTheCardIsPulledAndPutBack) {
  Cards({{1, "Q05U"}});
  SlotTree tree;
  tree.Card(1, kQ05U)
      .Channel(0x300, kTypeDint, 10, Parameters("0~10V", "ADC"))
      .Channel(0x301, kTypeDint, 11, Parameters("0~10V", "ADC"))
      .Status(20, 1, 1);
  Open(tree);
  Dint(10) = 1;
  Dint(11) = 2;
  // Only the first write in slot 1 is refused, so channel 0 fails and channel 1 goes through in
  // the same cycle.
  kovsim_FailNext("kov_quedd05U_WriteAOHex", 1, 1, -7);
  Exchange();
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q05U 258");
  EXPECT_FALSE(Output(1, 0).written);
  EXPECT_EQ(Output(1, 1).raw, 2) << "the other outputs are still written in that cycle";
  EXPECT_EQ(Calls("kov_GetModuleName", 1), 4u) << "probe, configure, cycle, and the check after the refused write";

  // A new value that must not reach the card while the error is latched; it goes out only after
  // the card has returned.
  Dint(11) = 3;
  kovsim_ClearCallLog();
  Exchange(2);
  EXPECT_EQ(CallLog(), "kov_GetModuleName 1 0 0x0 -> 0\nkov_GetModuleName 1 0 0x0 -> 0\n") << "latched";
  // The driver needs a cycle with the slot empty to leave the latched state. After that the
  // returning card is initialised and written in a single cycle.
  kovsim_PullCard(1);
  Exchange();
  EXPECT_EQ(StatusOf(20, 1, 1), "0  1");
  kovsim_PutBackCard(1);
  Exchange();
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q05U 0");
  EXPECT_EQ(Output(1, 1).raw, 3) << "written again in the cycle that initialised the card";
  // Emptied so that only calls made by Close could appear.
  kovsim_ClearCallLog();
  Close();
  EXPECT_EQ(CallLog(), "") << "close sets no output back";
}

TEST_F(AnalogOutputCardTest, InitialisationFailuresEndInALineFeedAndAreTracedEveryCycle) {
  Cards({{1, "Q05U"}, {2, "Q02H"}});
  kovquedd05::SetVariant(1, 6);  // the library answers 0xFFFF: -1 as 16 bits
  SlotTree tree;
  tree.Card(1, kQ05U).Channel(0x300, kTypeDint, 10, Parameters("0~10V", "ADC")).Status(20, 1, 1);
  tree.Card(2, kQ05U);
  Open(tree);
  const std::vector<std::string> expected = {
      "[KOV IO] ERROR: Driver Initialize Failed! slot = 1, ret = -1\n",
      "[KOV IO] ERROR: Slot 2 module model does not match. Requirement module card = Q05U, Detect installed "
      "module cards = Q02H"};
  EXPECT_EQ(Traces(), expected);
  Exchange(2);
  // Two traces from open plus one per cycle for slot 1. The mismatch in slot 2 is not repeated, or
  // there would be six.
  EXPECT_EQ(Traces().size(), 4u);
  EXPECT_EQ(Traces()[3], expected[0]);
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q05U 2");
  // With this variant initialisation succeeds, and the same cycle already writes DINT 10.
  kovquedd05::SetVariant(1, 8);
  Dint(10) = 7;
  Exchange();
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q05U 0");
  EXPECT_EQ(Output(1, 0).raw, 7);
}

TEST_F(AnalogOutputCardTest, TheVoltageAndCurrentCardChoosesTheCallByRangeAndIgnoresResults) {
  struct Case {
    const char* range;
    const char* form;
    double variable;  // DINT or REAL by form
    const char* call;
    int16_t raw;      // raw form: sent
    float value;      // engineering form: sent
  };
  // Engineering values are limited to the range. Raw words for voltage keep the low 16 bits, so
  // 40000 gives -25536 and 70000 gives 4464. Raw words for current never go below 0: -5 is sent as
  // 0, and so is 40000, whose low 16 bits are negative when signed.
  const Case cases[] = {
      {"+/-10V", "EU", 12.0, "kov_quedd03W_VoltageOut", 0, 10.0f},
      {"+/-10V", "EU", -11.0, "kov_quedd03W_VoltageOut", 0, -10.0f},
      {"+/-10V", "EU", 3.3, "kov_quedd03W_VoltageOut", 0, 3.3f},
      {"0~20mA", "EU", -1.0, "kov_quedd03W_CurrentOut", 0, 0.0f},
      {"0~20mA", "EU", 21.0, "kov_quedd03W_CurrentOut", 0, 20.0f},
      {"0~20mA", "ADC", 30000, "kov_quedd03W_CurrentOut_Hex", 30000, 0},
      {"0~20mA", "ADC", -5, "kov_quedd03W_CurrentOut_Hex", 0, 0},
      {"0~20mA", "ADC", 40000, "kov_quedd03W_CurrentOut_Hex", 0, 0},
      {"+/-10V", "ADC", -32768, "kov_quedd03W_VoltageOut_Hex", -32768, 0},
      {"+/-10V", "ADC", 40000, "kov_quedd03W_VoltageOut_Hex", -25536, 0},
      {"+/-10V", "ADC", 70000, "kov_quedd03W_VoltageOut_Hex", 4464, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.form + " " + std::to_string(c.variable));
    kovsim_BackplaneReset();
    Cards({{2, "Q03"}});
    // The form decides the variable's type, so the same flag later selects which variable to set
    // and which register field to compare.
    const bool raw = std::string(c.form) == "ADC";
    SlotTree tree;
    tree.Card(2, kQ03)
        .Channel(0x205, raw ? kTypeDint : kTypeReal, 10, Parameters(c.range, c.form))  // an input code is an output
        .Channel(0x306, kTypeDint, 11, Parameters("+/-5V", "ADC"))                     // another card's range
        .Status(20, 1, 1);
    Open(tree);
    if (raw) {
      Dint(10) = static_cast<int32_t>(c.variable);
    } else {
      Real(10) = static_cast<float>(c.variable);
    }
    // The first of two writes fails. The second must still happen in the next cycle, which shows
    // that nothing latched and puts the expected value in the register.
    kovsim_FailNext(c.call, 2, 1, -3);  // not looked at
    Exchange(2);
    EXPECT_EQ(Calls(c.call, 2), 2u);
    // Probe, configure and one check in each of the two cycles make four; a check after the
    // refused write would make five.
    EXPECT_EQ(Calls("kov_GetModuleName", 2), 4u) << "no slot check after the writes";
    if (raw) {
      EXPECT_EQ(static_cast<int16_t>(Output(2, 5).raw), c.raw);
    } else {
      EXPECT_EQ(Output(2, 5).value, c.value);
    }
    EXPECT_FALSE(Output(2, 6).written);
    EXPECT_EQ(StatusOf(20, 1, 1), "1 Q03 0") << "a refused write is not noticed";
    Close();
  }
}

}  // namespace
}  // namespace velmora::vada::testing
