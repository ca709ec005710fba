/*
 * Runs the digital cards against the simulated backplane. In a cycle in good order the card reads
 * its output word back, merges the bits its channels drive, writes the word and then reads the
 * inputs, and the tests compare variables, output word, status channels and call log against that
 * order. A failed call or an empty slot stops I/O, and the cycle that finds the card in order
 * again only checks the slot, so exchange resumes one cycle later. Analog cards, in contrast,
 * exchange in the cycle that initialises them.
 */
#include <map>

#include "slotio_fixture.h"

namespace velmora::vada::testing {
namespace {

constexpr uint32_t kQ09 = 0xA0090000;
constexpr uint32_t kQ06 = 0xA0060000;

class DigitalCardTest : public SlotIoTest {
 protected:
  // Cards on the nine-slot backplane, where configured slots are the SDK's.
  static void Cards(const std::map<uint32_t, const char*>& cards) {
    for (const auto& [slot, model] : cards) kovsim_SetCard(slot, model);
    // Leaves the log to begin with the open, so tests can compare it as a whole.
    kovsim_ClearCallLog();
  }
  // A Q09 in slot 1: inputs 0, 1, 15 on BOOL 1-3, outputs 0, 15 from BOOL
  // 10, 11, status on BOOL 20, STRING 1, UDINT 1.
  static SlotTree Q09Tree() {
    SlotTree tree;
    tree.Card(1, kQ09).Bool(0x000, 1).Bool(0x001, 2).Bool(0x00F, 3).Bool(0x100, 10).Bool(0x10F, 11).Status(20, 1, 1);
    return tree;
  }
  std::string Status() const { return StatusOf(20, 1, 1); }
};

TEST_F(DigitalCardTest, InputsReachTheirVariablesAndVariablesDriveTheOutputs) {
  Cards({{1, "Q09"}});
  // 0x8002 sets bits 1 and 15 and leaves bit 0 clear. BOOL 1 must therefore fall to 0 and BOOL 3
  // rise to 1, while BOOL 2 stays 0 only because it is locked.
  kovsim_SetInputs(1, 0x8002);
  kovsim_SetOutputs(1, 0x0F00);  // driven by nothing: must stay
  Open(Q09Tree());
  EXPECT_EQ(Traces().size(), 0u);
  BoolVar(1) = 1;  // overwritten by the input
  BoolVar(10) = 1;
  BoolVar(11) = 1;
  LockBool(2);  // forced: the input must not reach it
  Exchange();
  EXPECT_EQ(BoolVar(1), 0);
  EXPECT_EQ(BoolVar(2), 0) << "forced inputs keep their value";
  EXPECT_EQ(BoolVar(3), 1);
  // Bits 0 and 15 from the variables are merged into the word read back: 0x0F00 | 0x8001 = 0x8F01.
  // Without the read-back the four undriven bits would be cleared.
  EXPECT_EQ(kovsim_GetOutputs(1), 0x8F01u);
  EXPECT_EQ(Status(), "1 Q09 0");
  EXPECT_EQ(CallLog(),
            "kov_GetModuleName 0 0 0x0 -> 0\nkov_GetModuleName 1 0 0x0 -> 0\nkov_GetModuleName 2 0 0x0 -> 0\n"
            "kov_GetModuleName 3 0 0x0 -> 0\nkov_GetModuleName 4 0 0x0 -> 0\nkov_GetModuleName 5 0 0x0 -> 0\n"
            "kov_GetModuleName 6 0 0x0 -> 0\nkov_GetModuleName 7 0 0x0 -> 0\nkov_GetModuleName 8 0 0x0 -> 0\n"
            "kov_GetModuleName 1 0 0x0 -> 0\n"
            "kov_ReadDO 1 16 0xf00 -> 1\nkov_WriteDO 1 16 0x8f01 -> 1\nkov_ReadDI 1 16 0x8002 -> 1\n")
      << "the probe, the slot check at configure, then one read-back, write and read per cycle";

  // Clearing one variable must clear just its own bit, 0x8F01 to 0x8F00.
  BoolVar(10) = 0;
  kovsim_SetInputs(1, 0x0001);
  Exchange();
  EXPECT_EQ(kovsim_GetOutputs(1), 0x8F00u);
  EXPECT_EQ(BoolVar(1), 1);
}

TEST_F(DigitalCardTest, OutputChannelsAreBoundByIndexWithinTheCard) {
  Cards({{2, "Q06"}});
  SlotTree tree;
  tree.Card(2, kQ06)
      .Bool(0x100, 1)   // bit 0
      .Bool(0x10F, 2)   // the highest bit
      .Bool(0x110, 3)   // index 16: beyond the card
      .Bool(0x105, 4)   // bit 5 ...
      .Bool(0x105, 5)   // ... bound again: this one decides
      .Bool(0x203, 6)   // an analog kind below a digital card drives its bit
      .Bool(0x304, 7)
      .Bool(0x001, 8);  // an input on a card without inputs
  Open(tree);
  // BOOL 4 is set and BOOL 5 is not, though both are bound to bit 5. The bit stays clear only if
  // the later binding wins.
  for (uint16_t i : {1, 2, 3, 4, 6, 7}) BoolVar(i) = 1;
  BoolVar(5) = 0;
  BoolVar(8) = 1;
  Exchange();
  // Bits 0, 3, 4 and 15 are set, from BOOL 1, 6, 7 and 2. Index 16 must not wrap round to another
  // bit or be written.
  EXPECT_EQ(kovsim_GetOutputs(2), 0x8019u);
  EXPECT_EQ(Calls("kov_ReadDI"), 0u) << "a card without inputs never reads them";
  EXPECT_EQ(BoolVar(8), 1);
}

TEST_F(DigitalCardTest, AFailedCallStopsIOUntilACycleWithAPassedSlotCheck) {
  struct Case {
    const char* function;
    uint32_t state;
    uint32_t writes_in_failed_cycle;
  };
  // A read-back that fails gives no word to write from: it counts as a
  // failed write, so outputs no channel drives are never cleared.
  const Case cases[] = {{"kov_WriteDO", 256, 1}, {"kov_ReadDI", 257, 1}, {"kov_ReadDO", 256, 0}};
  // The last column follows from the order of calls: a failed input read comes after the write,
  // whereas a failed read-back comes before it and prevents it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    kovsim_BackplaneReset();
    Cards({{1, "Q09"}});
    kovsim_SetOutputs(1, 0x0F00);
    kovsim_SetInputs(1, 0x0001);
    Open(Q09Tree());
    kovsim_ClearCallLog();
    // Result 0 is the failure here, as the digital calls log 1 when they succeed.
    // kov_GetModuleName does the reverse and logs 0 on success.
    kovsim_FailNext(c.function, 1, 1, 0);
    Exchange();
    EXPECT_EQ(Status(), "1 Q09 " + std::to_string(c.state));
    EXPECT_EQ(Calls("kov_WriteDO"), c.writes_in_failed_cycle);
    EXPECT_EQ(Calls("kov_ReadDI"), c.state == 257 ? 1u : 0u) << "no inputs after a failed output";
    EXPECT_EQ(BoolVar(1), 0) << "nothing read in the failed cycle";
    EXPECT_EQ(kovsim_GetOutputs(1) & 0x0F00, 0x0F00u);

    // Recovery takes two further cycles: this one only checks the slot and returns the state to 0,
    // and the next exchanges again. The single write counted below belongs to that last cycle.
    kovsim_ClearCallLog();
    Exchange();
    EXPECT_EQ(Status(), "1 Q09 0") << "the next cycle checks the slot and ends in order";
    EXPECT_EQ(CallLog(), "kov_GetModuleName 1 0 0x0 -> 0\n") << "without I/O";

    Exchange();
    EXPECT_EQ(BoolVar(1), 1) << "and the cycle after it exchanges again";
    EXPECT_EQ(Calls("kov_WriteDO"), 1u);
    Close();
  }
}

TEST_F(DigitalCardTest, APulledCardShowsOnItsStatusChannelsAndComesBack) {
  Cards({{1, "Q09"}});
  Open(Q09Tree());
  Exchange();
  ASSERT_EQ(Status(), "1 Q09 0");

  // The empty slot is noticed in the very next cycle, which clears the presence flag and the model
  // text as well as setting the state.
  kovsim_PullCard(1);
  Exchange();
  EXPECT_EQ(Status(), "0  1") << "present FALSE, no model, state 1";
  kovsim_ClearCallLog();
  Exchange(3);
  EXPECT_EQ(Status(), "0  1");
  EXPECT_EQ(CallLog(),
            "kov_GetModuleName 1 0 0x0 -> 0\nkov_GetModuleName 1 0 0x0 -> 0\nkov_GetModuleName 1 0 0x0 -> 0\n")
      << "only slot checks while the slot is empty";

  // The first cycle after the return reports state 0 but leaves BOOL 1 at 0, although input 0 is
  // already on. The second cycle delivers it.
  kovsim_PutBackCard(1);
  kovsim_SetInputs(1, 0x0001);
  kovsim_ClearCallLog();
  Exchange();
  EXPECT_EQ(Status(), "1 Q09 0");
  EXPECT_EQ(Calls("kov_ReadDI"), 0u) << "one idle cycle first";
  EXPECT_EQ(BoolVar(1), 0);
  Exchange();
  EXPECT_EQ(BoolVar(1), 1);
  EXPECT_EQ(Traces().size(), 0u) << "a card pulled while running is not traced";
}

TEST_F(DigitalCardTest, AWrongOrMissingCardIsTracedAtOpenAndServedOnceItFits) {
  Cards({{1, "Q06"}, {3, "Q09"}});
  SlotTree tree;
  // Slot 1 holds the wrong model, slot 2 is empty and slot 3 fits. Open must trace the first two
  // and still serve the third.
  tree.Card(1, kQ09).Status(20, 1, 1);
  tree.Card(2, kQ09).Bool(0x400, 21).Channel(0x402, kTypeUdint, 2);
  tree.Card(3, kQ09).Bool(0x000, 30).Status(22, 2, 3);
  Open(tree);
  const std::vector<std::string> expected = {
      "[KOV IO] ERROR: Slot 1 module model does not match. Requirement module card = Q09, Detect installed "
      "module cards = Q06",
      "[KOV IO] ERROR: Slot 2 There are no module cards."};
  EXPECT_EQ(Traces(), expected);
  kovsim_ClearCallLog();
  Exchange(2);
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q06 1");
  EXPECT_EQ(BoolVar(21), 0);
  EXPECT_EQ(Udint(2), 1u);
  // One write per cycle for two cycles, all from slot 3.
  EXPECT_EQ(Calls("kov_WriteDO"), 2u) << "only the card that fits";
  EXPECT_EQ(Traces().size(), 2u) << "no traces from cycles";

  // The replacement in slot 1 reaches state 0 in one cycle, while slot 3 goes on exchanging and
  // delivers its input to BOOL 30.
  kovsim_SetCard(1, "Q09");
  kovsim_SetInputs(3, 1);
  Exchange();
  EXPECT_EQ(StatusOf(20, 1, 1), "1 Q09 0");
  EXPECT_EQ(Text(2), "Q0") << "a model cut to the STRING's length";
  EXPECT_EQ(BoolVar(30), 1);
}

TEST_F(DigitalCardTest, StatusChannelsOfOtherIndexesAndNullCardsAreNeverWritten) {
  Cards({{1, "Q09"}, {2, "Q09"}});
  // Code 0x403 is a status channel with an index beyond the three in use, 0 to 2. The value 77 put
  // into both UDINTs is a marker that must survive the cycle.
  SlotTree tree;
  tree.Card(1, kQ09).Channel(0x403, kTypeUdint, 4).Card(2, 0xA0000003).Status(20, 1, 1);
  Open(tree);
  *static_cast<uint32_t*>(VarAddress(built_->vmdb, kTypeUdint, 4)) = 77;
  *static_cast<uint32_t*>(VarAddress(built_->vmdb, kTypeUdint, 1)) = 77;
  kovsim_ClearCallLog();
  Exchange();
  EXPECT_EQ(Udint(4), 77u);
  // Absent, no text and the marker still in place: the card in slot 2 is plugged in, but its
  // configured id leads to a card object that writes no status.
  EXPECT_EQ(StatusOf(20, 1, 1), "0  77") << "a NullCard writes nothing";
  EXPECT_EQ(Calls("kov_ReadDO", 2), 0u) << "and does no I/O";
  // The node does hold an object, so a non-null card pointer alone does not mean that the slot is
  // served.
  EXPECT_NE(CardNodes()[1]->card, nullptr) << "yet it is a card of the registry";
}

}  // namespace
}  // namespace velmora::vada::testing
