/*
 * Runs the analog input cards against a simulated backplane. A test plugs in cards, sets raw words
 * and engineering values per slot and channel, opens a SlotTree and runs cycles with Exchange,
 * then compares variables, status channels, traces and the log of library calls. The simulator
 * keeps its state between cases, so tests that loop over a table reset it at the start of each
 * case and close at the end. Between them the tests cover parameter texts, channel counts, latched
 * read errors, repeated initialisation and cards that do not match.
 */
#include "kovquedd/quedd_ai_registers.h"
#include "slotio_fixture.h"

namespace velmora::vada::testing {
namespace {

using kovquedd::SetAiRaw;
using kovquedd::SetAiValue;
using kovquedd::SetJumper;

// The id states which card the configuration asks for, while the model string given to Cards
// states what the slot reports. Tests set the two apart, so one id can meet a matching, a wrong or
// no card.
constexpr uint32_t kQ02H = 0xA0020000;
constexpr uint32_t kQ01 = 0xA0010000;
constexpr uint32_t kQ01C = 0xA001C000;
constexpr uint32_t kQ02_15 = 0xB0021500;
constexpr uint32_t kQ02C_15 = 0xB002C150;

class AnalogInputCardTest : public SlotIoTest {
 protected:
  // A Q02H in slot 1: raw channels 0 and 1 on DINT 10, 11, engineering
  // channel 2 on REAL 12, status on BOOL 20, STRING 1, UDINT 1.
  static SlotTree Q02HTree() {
    SlotTree tree;
    tree.Card(1, kQ02H)
        .Channel(0x200, kTypeDint, 10, Parameters("+/-10V", "ADC"))
        .Channel(0x201, kTypeDint, 11, Parameters("+/-1.25V", "ADC"))
        .Channel(0x202, kTypeReal, 12, Parameters("+/-20mA", "EU"))
        .Status(20, 1, 1);
    return tree;
  }
  // Only channel 1 follows base; channels 0 and 2 get the same values at each call. DINT 11 is
  // therefore the variable that shows whether a later cycle has read again.
  static void Q02HInputs(int16_t base) {
    SetAiRaw(1, 0, -1);
    SetAiRaw(1, 1, base);
    SetAiValue(1, 2, 12.5f);
  }
  std::string Status() const { return StatusOf(20, 1, 1); }
};

TEST_F(AnalogInputCardTest, RawAndEngineeringValuesReachTheirVariables) {
  Cards({{1, "Q02H"}});
  Q02HInputs(0x7FFF);
  Open(Q02HTree());
  EXPECT_EQ(Traces().size(), 0u);
  // Searched for as one piece, since the log may hold slot checks around it. Being contiguous, it
  // also fixes the order: initialise, then firmware version, then jumper, once each for slot 1.
  EXPECT_NE(CallLog().find("kov_quedd02HW_Init 1 0 0x1 -> 0\nkov_quedd02HW_GetFirmwareVersion 1 0 0x0 -> 0\n"
                           "kov_quedd02HW_GetSingleEndJumper 1 0 0x0 -> 0\n"),
            std::string::npos)
      << CallLog();
  Exchange();
  EXPECT_EQ(Dint(10), -1) << "the raw word 0xFFFF is the DINT -1";
  EXPECT_EQ(Dint(11), 0x7FFF);
  EXPECT_EQ(Real(12), 12.5f);
  EXPECT_EQ((std::vector<int32_t>{kovquedd::LastRange(1, 0), kovquedd::LastRange(1, 1), kovquedd::LastRange(1, 2)}),
            (std::vector<int32_t>{0, 3, 4}))
      << "the range codes of the \"rt\" texts";
  EXPECT_EQ(Status(), "1 Q02H 0");
  // The lowest 16-bit word has to widen with its sign; without sign extension DINT 11 would show
  // 32768.
  SetAiRaw(1, 1, -32768);
  Exchange();
  EXPECT_EQ(Dint(11), -32768);
}

TEST_F(AnalogInputCardTest, ParameterTextsThatDoNotFitDropTheChannel) {
  struct Case {
    uint32_t module;
    const char* model;
    std::string parameters;
    const char* read;  // "raw", "value" or "" (dropped)
  };
  // The rows pin these rules: the range text must match exactly, including case and spaces; "ADC"
  // selects the raw read and another string the engineering value; both members must be present
  // and be strings, while further members are ignored. The last four rows show that the accepted
  // ranges depend on the module as well.
  const Case cases[] = {
      {kQ02H, "Q02H", Parameters("+/-5V", "ADC"), "raw"},
      {kQ02H, "Q02H", Parameters("+/-5V", "adc"), "value"},
      {kQ02H, "Q02H", Parameters("+/-5V", "anything"), "value"},
      {kQ02H, "Q02H", "{\"rt\": \"+/-2.5V\", \"vf\": \"ADC\", \"other\": [1]}", "raw"},
      {kQ02H, "Q02H", Parameters("+/-5v", "ADC"), ""},
      {kQ02H, "Q02H", Parameters(" +/-5V", "ADC"), ""},
      {kQ02H, "Q02H", "{\"rt\": \"+/-5V\"}", ""},
      {kQ02H, "Q02H", "{\"vf\": \"ADC\"}", ""},
      {kQ02H, "Q02H", "{\"rt\": \"+/-5V\", \"vf\": 1}", ""},
      {kQ02H, "Q02H", "{\"rt\": 1, \"vf\": \"ADC\"}", ""},
      {kQ02H, "Q02H", "[\"+/-5V\", \"ADC\"]", ""},
      {kQ02H, "Q02H", "", ""},
      {kQ02H, "Q02H", "{\"rt\": \"+/-5V\", \"vf\": \"ADC\"", ""},
      {kQ01C, "Q01C", Parameters("+/-20mA", "ADC"), "raw"},
      {kQ01C, "Q01C", Parameters("+/-10V", "ADC"), ""},
      {kQ02C_15, "V02C-15", Parameters("+/-1.25V", "EU"), ""},
      {kQ02C_15, "Q02C-15", Parameters("+/-20mA", "EU"), "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters + " on " + c.model);
    kovsim_BackplaneReset();
    Cards({{1, c.model}});
    // Raw word and engineering value differ on purpose, so the number that lands in DINT 10 tells
    // which of the two library reads was used.
    SetAiRaw(1, 3, 77);
    SetAiValue(1, 3, 7.5f);
    SlotTree tree;
    tree.Card(1, c.module).Channel(0x203, kTypeDint, 10, c.parameters).Status(20, 1, 1);
    Open(tree);
    // A start value that neither read can produce. A dropped channel leaves it alone, and the
    // mapping below turns it into the empty string.
    Dint(10) = -5;
    Exchange();
    // 7.5 has to become an integer for a DINT; the test accepts 7 or 8 and so does not depend on
    // the rounding.
    const std::string read = Dint(10) == 77 ? "raw" : Dint(10) == 7 || Dint(10) == 8 ? "value" : "";
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(Status(), std::string("1 ") + c.model + " 0") << "the status channels are written all the same";
    EXPECT_EQ(Traces().size(), 0u);
    Close();
  }
}

TEST_F(AnalogInputCardTest, EachClassReadsTheChannelIndexesItsJumperAllows) {
  struct Case {
    uint32_t module;
    const char* model;
    int16_t jumper;
    const char* range;
    int32_t channels_read;  // indexes 0 to this - 1
  };
  // In these rows the jumper raises Q02H and Q01 from 8 to 16 channels and the -15 module from 16
  // to 31. The values 1, 5 and -1 all count as set. Q02C_15 stays at 16 for both settings, and
  // Q01C has 8 even with the jumper at 1.
  const Case cases[] = {
      {kQ02H, "Q02H", 0, "+/-10V", 8},         {kQ02H, "Q02H", 1, "+/-10V", 16},
      {kQ02_15, "Q02-15", 0, "+/-10V", 16},    {kQ02_15, "V02-15", -1, "+/-10V", 31},
      {kQ02C_15, "V02C-15", 0, "+/-20mA", 16}, {kQ02C_15, "V02C-15", 1, "+/-20mA", 16},
      {kQ01, "Q01", 0, "+/-5V", 8},            {kQ01, "Q01", 5, "+/-5V", 16},
      {kQ01C, "Q01C", 1, "+/-20mA", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " jumper " + std::to_string(c.jumper));
    kovsim_BackplaneReset();
    Cards({{2, c.model}});
    SetJumper(2, c.jumper);
    SlotTree tree;
    tree.Card(2, c.module);
    // Configures one channel more than the largest count in the table, 31. Each index has its own
    // word, 100 + index, and its own variable, DINT 20 + index, so a shifted or swapped channel
    // would show.
    for (uint16_t index = 0; index < 32; ++index) {
      SetAiRaw(2, index, static_cast<int16_t>(100 + index));
      tree.Channel(0x200 + index, kTypeDint, static_cast<uint16_t>(20 + index), Parameters(c.range, "ADC"));
    }
    Open(tree);
    Exchange();
    // Counts the unbroken run from index 0, so a gap ends it early. The loop after it then
    // requires the remaining variables to be untouched, which catches a channel read beyond the
    // limit.
    int32_t read = 0;
    while (read < 32 && Dint(static_cast<uint16_t>(20 + read)) == 100 + read) ++read;
    EXPECT_EQ(read, c.channels_read);
    for (uint16_t index = static_cast<uint16_t>(read); index < 32; ++index) EXPECT_EQ(Dint(20 + index), 0);
    // Q01C is expected never to ask for its jumper. Q02C_15 asks once although its channel count
    // is the same either way.
    EXPECT_EQ(Calls(c.module == kQ01 || c.module == kQ01C ? "kov_quedd01W_GetSingleEndJumper"
                                                          : "kov_quedd02HW_GetSingleEndJumper"),
              c.module == kQ01C ? 0u : 1u);
    Close();
  }
}

TEST_F(AnalogInputCardTest, AFailedReadLatchesUntilTheCardIsPulledAndPutBack) {
  Cards({{1, "Q02H"}});
  Q02HInputs(5);
  Open(Q02HTree());
  // The arguments are slot, number of failing calls and result. Only the first read, channel 0,
  // fails, and it does so with a positive result: a failure is not limited to negative codes.
  kovsim_FailNext("kov_quedd02HW_ReadAIHex", 1, 1, 3);
  Exchange();
  EXPECT_EQ(Status(), "1 Q02H 259");
  EXPECT_EQ(Dint(10), 0) << "the failed channel keeps its value";
  EXPECT_EQ(Dint(11), 5) << "the others are still read in that cycle";
  EXPECT_EQ(Real(12), 12.5f);

  // Fresh inputs make the latch visible: a card that went on reading would move DINT 11 from 5 to
  // 6.
  Q02HInputs(6);
  kovsim_ClearCallLog();
  Exchange(3);
  EXPECT_EQ(Status(), "1 Q02H 259") << "latched while the card stays";
  EXPECT_EQ(Dint(11), 5);
  EXPECT_EQ(CallLog(),
            "kov_GetModuleName 1 0 0x0 -> 0\nkov_GetModuleName 1 0 0x0 -> 0\nkov_GetModuleName 1 0 0x0 -> 0\n");

  // The cycle between pulling and putting back is what lets the driver see the empty slot. That
  // sighting ends the latch and leads to a new initialisation.
  kovsim_PullCard(1);
  Exchange();
  EXPECT_EQ(Status(), "0  1");
  kovsim_PutBackCard(1);
  Exchange();
  EXPECT_EQ(Status(), "1 Q02H 0");
  EXPECT_EQ(Dint(11), 6) << "read again in the cycle that initialised the card";
  // One initialisation at open and one after the card returned; the latched cycles added none.
  EXPECT_EQ(kovquedd::InitCount(1), 2u);
  EXPECT_EQ(Traces().size(), 0u) << "no trace for reads or a pulled card";
}

TEST_F(AnalogInputCardTest, AFailedReadChecksTheSlotAgainInTheSameCycle) {
  Cards({{1, "Q02H"}});
  Q02HInputs(5);
  Open(Q02HTree());
  kovsim_ClearCallLog();
  kovsim_FailNext("kov_quedd02HW_ReadAIHex", 1, 1, -1);
  Exchange();
  // The exact log shows that channels 1 and 2 are still read after channel 0 failed, and that the
  // second slot check waits until the reads are done. 0x41480000 is the bit pattern of the float
  // 12.5.
  EXPECT_EQ(CallLog(),
            "kov_GetModuleName 1 0 0x0 -> 0\n"
            "kov_quedd02HW_ReadAIHex 1 0 0x0 -> -1 injected\n"
            "kov_quedd02HW_ReadAIHex 1 1 0x5 -> 0\n"
            "kov_quedd02HW_ReadAI 1 2 0x41480000 -> 0\n"
            "kov_GetModuleName 1 0 0x0 -> 0\n")
      << "so that a card pulled during the reads shows as state 1 at once";
}

TEST_F(AnalogInputCardTest, InitialisationFailuresAreTracedEveryCycleUntilOneSucceeds) {
  struct Case {
    uint32_t module;
    const char* model;
    const char* function;
    const char* trace;
  };
  // Both -15 ids share a trace text that names the pair of models; the other two use the general
  // text. The texts are compared exactly.
  const Case cases[] = {
      {kQ02H, "Q02H", "kov_quedd02HW_Init", "[KOV IO] ERROR: Driver Initialize Failed! slot = 3, ret = -5"},
      {kQ02_15, "V02-15", "kov_quedd02HW_Init",
       "[KOV IO] ERROR: Q02-15 / V02-15 Driver Initialize Failed! slot = 3, ret = -5"},
      {kQ02C_15, "Q02C-15", "kov_quedd02HW_Init",
       "[KOV IO] ERROR: Q02-15 / V02-15 Driver Initialize Failed! slot = 3, ret = -5"},
      {kQ01C, "Q01C", "kov_quedd01W_Init", "[KOV IO] ERROR: Driver Initialize Failed! slot = 3, ret = -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    kovsim_BackplaneReset();
    // The trace list outlives a case, so it is emptied here to keep the counts below per case.
    Traces().clear();
    Cards({{3, c.model}});
    SetAiValue(3, 0, 1.5f);
    // Three failures cover the attempt at open and those of the next two cycles. The third cycle
    // is then the first in which initialisation succeeds, and state 2 must hold until then.
    kovsim_FailNext(c.function, 3, 3, -5);
    SlotTree tree;
    tree.Card(3, c.module).Channel(0x200, kTypeReal, 10, Parameters("+/-20mA", "EU")).Status(20, 1, 1);
    Open(tree);
    EXPECT_EQ(Traces(), std::vector<std::string>{c.trace});
    Exchange(2);
    EXPECT_EQ(Traces().size(), 3u) << "one trace per failed attempt";
    EXPECT_EQ(StatusOf(20, 1, 1), std::string("1 ") + c.model + " 2");
    EXPECT_EQ(Real(10), 0.0f);
    Exchange();
    EXPECT_EQ(StatusOf(20, 1, 1), std::string("1 ") + c.model + " 0");
    EXPECT_EQ(Real(10), 1.5f) << "read in the cycle that initialised the card";
    Close();
  }
}

TEST_F(AnalogInputCardTest, AWrongOrMissingCardIsTracedOnceAndServedOnceItFits) {
  // Slot 1 holds a model whose name is only the start of the required one, slot 2 is empty and
  // slot 3 holds another model. A comparison by prefix would wrongly accept the first.
  Cards({{1, "Q01"}, {3, "Q02H"}});
  SlotTree tree;
  tree.Card(1, kQ01C).Channel(0x200, kTypeDint, 10, Parameters("+/-20mA", "ADC")).Status(20, 1, 1);
  tree.Card(2, kQ01).Status(21, 2, 2);
  tree.Card(3, kQ02_15).Channel(0x402, kTypeUdint, 3);
  Open(tree);
  const std::vector<std::string> expected = {
      "[KOV IO] ERROR: Slot 1 module model does not match. Requirement module card = Q01C, Detect installed "
      "module cards = Q01",
      "[KOV IO] ERROR: Slot 2 There are no module cards.",
      "[KOV IO] ERROR: Slot 3 module model does not match. Requirement module card = V02, Detect installed "
      "module cards = Q02H"};
  EXPECT_EQ(Traces(), expected);
  EXPECT_EQ(Calls("kov_quedd01W_Init") + Calls("kov_quedd02HW_Init"), 0u) << "no card is initialised";
  // The status channels report the model actually found, or an empty text for no card, with state
  // 1 in each case. Slot 3 has only the state channel, 0x402.
  Exchange(2);
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q01 1");
  EXPECT_EQ(StatusOf(21, 2, 2), "0  1");
  EXPECT_EQ(Udint(3), 1u);
  EXPECT_EQ(Traces().size(), 3u) << "no traces from cycles";

  // The fitting card replaces the wrong one without an empty cycle between. One cycle is enough to
  // accept it, initialise it and read 1234.
  kovsim_SetCard(1, "Q01C");
  SetAiRaw(1, 0, 1234);
  Exchange();
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q01C 0");
  EXPECT_EQ(Dint(10), 1234);
}

TEST_F(AnalogInputCardTest, CloseCallsNoLibrary) {
  Cards({{1, "Q02H"}});
  Open(Q02HTree());
  Exchange();
  // Cleared after the cycle, so whatever the log holds afterwards was called by Close.
  kovsim_ClearCallLog();
  Close();
  EXPECT_EQ(CallLog(), "");
}

}  // namespace
}  // namespace velmora::vada::testing
