/*
 * Exercises a Q04 card, which carries digital and analog inputs and outputs together, through the
 * driver on a simulated backplane. A test seats cards, opens a configuration tree, sets variables
 * and runs exchange cycles, then compares variables, simulated registers, traces and the log of
 * SDK calls. The backplane is shared state, so loops over cases reset it, and the call log is
 * cleared where calls made earlier must not count. The tests cover the order of calls in a cycle,
 * output limits, range matching and recovery from failed calls.
 */
#include <cmath>

#include "kovquedd/quedd04_registers.h"
#include "slotio_fixture.h"

namespace velmora::vada::testing {
namespace {

using kovquedd04::Output;

constexpr uint32_t kQ04 = 0xA0040000;
// Traced at every attempt to initialise a card, before the outcome is known, so a failed attempt
// leaves this line followed by its error.
constexpr char kHardwareInitialize[] = "Hardware Initialize";

class Quedd04MultiCardTest : public SlotIoTest {
 protected:
  // A Q04 in slot 2: digital inputs 0, 1 and 2 on BOOL 1-3, digital outputs
  // 0 and 1 from BOOL 4, 5, raw analog input 0 on DINT 10, engineering
  // analog input 5 on REAL 11, raw analog output 0 from DINT 12,
  // engineering analog output 1 from REAL 13; status on BOOL 20, STRING 1,
  // UDINT 1.
  static SlotTree Q04Tree() {
    // The high digit of a channel code is the kind and the low digits are the index: 0x0 digital
    // input, 0x1 digital output, 0x2 analog input, 0x3 analog output. So 0x205 is analog input 5.
    SlotTree tree;
    tree.Card(2, kQ04)
        .Bool(0x000, 1)
        .Channel(0x001, kTypeBool, 2, "not json")  // a digital channel reads no parameters
        .Bool(0x002, 3)
        .Bool(0x100, 4)
        .Bool(0x101, 5)
        .Channel(0x200, kTypeDint, 10, Parameters("+/-20mA", "ADC"))
        .Channel(0x205, kTypeReal, 11, Parameters("+/-2.5V", "EU"))
        .Channel(0x300, kTypeDint, 12, Parameters("0~5V", "ADC"))
        .Channel(0x301, kTypeReal, 13, Parameters("0~10V", "adc"))
        .Status(20, 1, 1);
    return tree;
  }
  static void Inputs() {
    // Bit n stands for digital input n, so the value 2 turns on input 1 and leaves inputs 0 and 2
    // off.
    kovquedd04::SetInputs(2, 2);
    kovquedd::SetAiRaw(2, 0, -1);
    kovquedd::SetAiValue(2, 5, 1.25f);
  }
  // Gives presence, model and state separated by blanks; an absent card reads "0  1", with two
  // blanks around the empty model.
  std::string Status() const { return StatusOf(20, 1, 1); }
};

TEST_F(Quedd04MultiCardTest, EveryKindOfChannelMovesOncePerCycle) {
  Cards({{2, "Q04"}});
  Inputs();
  Open(Q04Tree());
  EXPECT_EQ(Traces(), std::vector<std::string>{kHardwareInitialize});
  // The 7 is a marker that a digital input would overwrite with 0 or 1, so finding it afterwards
  // proves the variable was left alone.
  BoolVar(3) = 7;
  BoolVar(5) = 1;
  // 70000 does not fit in 16 bits and is cut to 70000 - 65536 = 4464, the 0x1170 in the log. The
  // 12.5 below lies above its range and is limited to 10, logged as the float bits 0x41200000.
  Dint(12) = 70000;
  Real(13) = 12.5f;
  kovsim_ClearCallLog();
  Exchange();
  EXPECT_EQ(BoolVar(1), 0);
  EXPECT_EQ(BoolVar(2), 1);
  EXPECT_EQ(BoolVar(3), 7) << "index 2 is never served";
  // Only BOOL 5 is set and it feeds digital output 1, hence 1 << 1 = 2.
  EXPECT_EQ(kovquedd04::Outputs(2), 2u);
  EXPECT_EQ(Dint(10), -1) << "the raw word 0xFFFF is the DINT -1";
  EXPECT_EQ(kovquedd::LastRange(2, 0), 4);
  EXPECT_EQ(Real(11), 1.25f);
  EXPECT_EQ(kovquedd::LastRange(2, 5), 2);
  EXPECT_EQ(Output(2, 0).raw, 4464);
  EXPECT_EQ(Output(2, 0).range, 3);
  EXPECT_EQ(Output(2, 1).value, 10.0f) << "\"adc\" is an engineering form; 0~10V is code 2";
  EXPECT_EQ(Output(2, 1).range, 2);
  EXPECT_EQ(Status(), "1 Q04 0");
  // The log fixes the order within a cycle: name check, one digital read for the whole card, a
  // write per digital output, then analog inputs before analog outputs.
  EXPECT_EQ(CallLog(),
            "kov_GetModuleName 2 0 0x0 -> 0\n"
            "kov_quedd04W_ReadDIO 2 0 0x2 -> 0\n"
            "kov_quedd04W_WriteDOBit 2 0 0x0 -> 0\n"
            "kov_quedd04W_WriteDOBit 2 1 0x1 -> 0\n"
            "kov_quedd04W_ReadAIHex 2 0 0xffff -> 0\n"
            "kov_quedd04W_ReadAI 2 5 0x3fa00000 -> 0\n"
            "kov_quedd04W_WriteAOHex 2 0 0x1170 -> 0\n"
            "kov_quedd04W_WriteAO 2 1 0x41200000 -> 0\n");
  kovsim_ClearCallLog();
  Close();
  EXPECT_EQ(CallLog(), "") << "close sets no output back";
}

// Raw values keep their low 16 bits whatever the range, so 40000 becomes 40000 - 65536 = -25536,
// while engineering values are clamped to the ends of the range. Infinity clamps like a large
// number; a NaN has no nearest end, so its write is skipped and the card stays in state 0.
TEST_F(Quedd04MultiCardTest, OutputsAreCutOrLimitedByTheirRangeAndANaNIsNotSent) {
  struct Case {
    const char* range;
    const char* form;
    double variable;  // DINT or REAL by form
    int16_t raw;      // raw form: sent
    float value;      // engineering form: sent
  };
  const Case cases[] = {
      {"+/-10V", "ADC", 70000, 4464, 0},   {"+/-10V", "ADC", 40000, -25536, 0}, {"+/-10V", "ADC", -1, -1, 0},
      {"0~10V", "EU", 12.5, 0, 10.0f},     {"0~10V", "EU", -3.0, 0, 0.0f},      {"+/-5V", "EU", 7.0, 0, 5.0f},
      {"+/-5V", "EU", -7.0, 0, -5.0f},     {"0~20mA", "EU", 25.0, 0, 20.0f},    {"0~5V", "", 5.5, 0, 5.0f},
      {"0~10V", "EU", INFINITY, 0, 10.0f}, {"+/-10V", "EU", -INFINITY, 0, -10.0f},
      {"+/-10V", "EU", NAN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.form + " " + std::to_string(c.variable));
    kovsim_BackplaneReset();
    Cards({{2, "Q04"}});
    // The row with an empty form therefore takes the engineering path, where 5.5 is limited to 5.
    const bool raw = std::string(c.form) == "ADC";
    SlotTree tree;
    tree.Card(2, kQ04).Channel(0x301, raw ? kTypeDint : kTypeReal, 12, Parameters(c.range, c.form)).Status(20, 1, 1);
    Open(tree);
    if (raw) {
      Dint(12) = static_cast<int32_t>(c.variable);
    } else {
      Real(12) = static_cast<float>(c.variable);
    }
    Exchange();
    if (std::isnan(c.variable)) {
      EXPECT_EQ(Calls("kov_quedd04W_WriteAO", 2), 0u);
      EXPECT_FALSE(Output(2, 1).written);
    } else if (raw) {
      // The cast gives the register word its sign back, so that 40000 can be compared as -25536.
      EXPECT_EQ(static_cast<int16_t>(Output(2, 1).raw), c.raw);
    } else {
      EXPECT_EQ(Output(2, 1).value, c.value);
    }
    EXPECT_EQ(Status(), "1 Q04 0");
    Close();
  }
}

// A channel whose range or form does not match is dropped at open. Inputs and outputs have
// separate range lists, so "0~10V" is unknown to an input and "+/-2.5V" to an output. Only the
// second 0x201 and the 0x301 end up being served.
TEST_F(Quedd04MultiCardTest, RangeTextsAreComparedExactlyAndPerKind) {
  Cards({{2, "Q04"}});
  SlotTree tree;
  tree.Card(2, kQ04)
      .Channel(0x200, kTypeDint, 10, Parameters("0~10V", "ADC"))    // an output range on an input
      .Channel(0x201, kTypeDint, 10, Parameters("+/-10v", "ADC"))   // letter case
      .Channel(0x202, kTypeDint, 10, "{\"rt\": \"+/-10V\"}")        // no "vf"
      .Channel(0x203, kTypeDint, 10, "{\"rt\": 0, \"vf\": \"ADC\"}")  // "rt" not a string
      .Channel(0x204, kTypeDint, 10, "[1]")
      .Channel(0x206, kTypeDint, 10, Parameters("+/-10V", "ADC"))   // kept, index never served
      .Channel(0x300, kTypeDint, 11, Parameters("+/-2.5V", "ADC"))  // an input range on an output
      .Channel(0x302, kTypeDint, 11, Parameters("0~20mA", "ADC"))   // kept, index never served
      .Channel(0x201, kTypeDint, 12, Parameters("+/-1.25V", "ADC"))
      .Channel(0x301, kTypeDint, 13, Parameters("0~20mA", "ADC"));
  Open(tree);
  Dint(13) = 5;
  Exchange();
  // A single read shows that the earlier 0x201 with the wrong letter case did not block the later
  // one; range code 3 belongs to "+/-1.25V".
  EXPECT_EQ(Calls("kov_quedd04W_ReadAIHex"), 1u);
  EXPECT_EQ(kovquedd::LastRange(2, 1), 3);
  EXPECT_EQ(Calls("kov_quedd04W_WriteAOHex"), 1u);
  EXPECT_EQ(Output(2, 1).range, 4);
  EXPECT_EQ(Traces(), std::vector<std::string>{kHardwareInitialize}) << "dropped without a trace";
}

// The state tells which kind of call failed: 257 digital read, 258 analog write, 259 analog read.
// The failing cycle runs to its end; later cycles only check the module name until the card has
// been seen missing and is back.
TEST_F(Quedd04MultiCardTest, AFailedExchangeServesTheRestOfTheCycleThenLatchesUntilPulledAndPutBack) {
  struct Case {
    const char* function;
    uint32_t state;
  };
  const Case cases[] = {{"kov_quedd04W_ReadDIO", 257}, {"kov_quedd04W_WriteAOHex", 258}, {"kov_quedd04W_ReadAI", 259}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    kovsim_BackplaneReset();
    Cards({{2, "Q04"}});
    Inputs();
    Open(Q04Tree());
    BoolVar(2) = 1;
    Dint(12) = 9;
    // Just one call fails, so in the latched cycles the simulated card would answer again and it
    // is the driver that holds back.
    kovsim_FailNext(c.function, 2, 1, -2);
    kovsim_FailNext("kov_quedd04W_WriteDOBit", 2, 1, -2);  // never looked at
    Exchange();
    EXPECT_EQ(Status(), "1 Q04 " + std::to_string(c.state));
    EXPECT_EQ(BoolVar(2), c.state == 257 ? 0 : 1) << "a failed digital read writes zeroed inputs";
    EXPECT_EQ(Dint(10), -1) << "the other channels are still served";
    EXPECT_EQ(Output(2, 0).raw, c.state == 258 ? 0 : 9);
    EXPECT_EQ(Calls("kov_GetModuleName", 2), 4u) << "probe, configure, cycle, and the check after the failure";

    // The new value is set while the card is latched, so DINT 10 can show 3 only after the card is
    // initialised again.
    kovquedd::SetAiRaw(2, 0, 3);
    kovsim_ClearCallLog();
    Exchange(2);
    EXPECT_EQ(CallLog(), "kov_GetModuleName 2 0 0x0 -> 0\nkov_GetModuleName 2 0 0x0 -> 0\n") << "latched";
    kovsim_PullCard(2);
    // This cycle has to run while the card is out: it is where the driver notices the removal and
    // replaces the latched state by 1.
    Exchange();
    EXPECT_EQ(Status(), "0  1");
    kovsim_PutBackCard(2);
    Traces().clear();
    Exchange();
    EXPECT_EQ(Status(), "1 Q04 0");
    EXPECT_EQ(Traces(), std::vector<std::string>{kHardwareInitialize});
    EXPECT_EQ(Dint(10), 3) << "served again in the cycle that initialised the card";
    Close();
  }
}

TEST_F(Quedd04MultiCardTest, ConfigurationAndInitialisationFailuresAreTraced) {
  Cards({{1, "Q02H"}, {2, "Q04"}});
  // The open uses up the first of the two failures and the first cycle the second, so the second
  // cycle succeeds.
  kovsim_FailNext("kov_quedd04W_Init", 2, 2, -5);
  SlotTree tree;
  tree.Card(2, kQ04).Bool(0x000, 1).Status(20, 1, 1);
  tree.Card(1, kQ04).Status(21, 2, 2);
  tree.Card(3, kQ04).Status(22, 2, 3);
  Open(tree);
  const std::string failed = "[KOV IO] ERROR: Quedd-04 Hardware Initialize Failed! slot = 2, ret = -5";
  // Traces follow the order of the tree, slots 2, 1 and 3, not the slot numbers.
  const std::vector<std::string> expected = {
      kHardwareInitialize, failed,
      "[KOV IO] ERROR: Slot 1 module model does not match. Requirement module card = Q04, Detect installed "
      "module cards = Q02H",
      "[KOV IO] ERROR: Slot 3 There are no module cards."};
  EXPECT_EQ(Traces(), expected);
  Traces().clear();
  // Input 0 is on from here, so BOOL 1 staying 0 after the next cycle shows that a card in state 2
  // is not read.
  kovquedd04::SetInputs(2, 1);
  Exchange();
  EXPECT_EQ(Traces(), (std::vector<std::string>{kHardwareInitialize, failed})) << "every cycle";
  EXPECT_EQ(Status(), "1 Q04 2");
  EXPECT_EQ(BoolVar(1), 0);
  Exchange();
  EXPECT_EQ(Status(), "1 Q04 0");
  EXPECT_EQ(BoolVar(1), 1) << "served in the cycle that initialised the card";
  EXPECT_EQ(BoolVar(21), 1) << "another model is present";
  // State 1 stands for a wrong model as well as an empty slot; the presence BOOL tells the two
  // apart.
  EXPECT_EQ(Udint(2), 1u);
  EXPECT_EQ(BoolVar(22), 0);
  EXPECT_EQ(Udint(3), 1u);
}

}  // namespace
}  // namespace velmora::vada::testing
