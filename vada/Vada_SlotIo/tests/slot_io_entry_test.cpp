/*
 * Checks the driver from its entry function inwards: the sizes and version it reports, which
 * configured modules become card objects, and which slots and roots are served. Most tests fill
 * the simulated backplane, open a configuration tree, and then look at the card nodes, the traces
 * or the SDK calls of one exchange. Opening decides nearly everything, since it reads the records,
 * probes the slot numbering and creates the cards that later exchanges use and the close deletes.
 * The call log is cleared after the open so that its probing is not counted as cycle traffic.
 */
#include "foundation/io_driver_loader.h"
#include "slotio_fixture.h"

namespace velmora::vada::testing {
namespace {

class SlotIoEntryTest : public SlotIoTest {
 protected:
  // Q06 cards on the nine-slot backplane, where configured slots are the SDK's.
  static void Q06Everywhere() {
    // Every slot from 0 to 8 answers with a name, so the probe finds no shift between configured
    // and SDK slot numbers.
    for (uint32_t slot = 0; slot < 9; ++slot) kovsim_SetCard(slot, "Q06");
    kovsim_ClearCallLog();
  }
};

TEST_F(SlotIoEntryTest, NodeSizesAndVersionInEveryState) {
  const DriverEntry entry = LoadDriverDll("Vada_SlotIo");
  ASSERT_NE(entry, nullptr);
  for (uint16_t level = 0; level <= 6; ++level) {
    // Levels 2 to 4 report a node size of 256 and the other levels tried report 0; initialising
    // returns the same number.
    const int32_t expected = level >= 2 && level <= 4 ? 256 : 0;
    EXPECT_EQ(entry(kIoOpSize, 1, nullptr, level, nullptr, 0, nullptr), expected) << level;
    EXPECT_EQ(entry(kIoOpInitialise, 1, nullptr, level, nullptr, 0, nullptr), expected) << level;
  }
  const char* version = nullptr;
  EXPECT_EQ(entry(kIoOpVersion, 9, nullptr, 7, nullptr, 0, &version), 0);
  EXPECT_STREQ(version, "Driver Vada_SlotIO: varn//quedd V9.4.0");
  // A null version pointer is accepted, and the unknown operation 99 also returns 0.
  EXPECT_EQ(entry(kIoOpVersion, 9, nullptr, 7, nullptr, 0, nullptr), 0);
  EXPECT_EQ(entry(99, 9, nullptr, 1, nullptr, 0, nullptr), 0);
}

// A card object needs both an accepted spelling of the series and a module id that names a known
// model. An id is still stored in the node when the series is refused, which is why the two are
// checked separately.
TEST_F(SlotIoEntryTest, TheOpenWalkServesTheSlotCardSeriesByModuleId) {
  Q06Everywhere();
  struct Case {
    const char* series;
    std::string parameters;
    uint32_t module_id;
    bool card;
  };
  // 2684747776 is 0xA0060000 in decimal. The number has to fit 32 unsigned bits, so -1 and
  // 4294967296, which is 2 to the power 32, give id 0, just like text without a usable number.
  const Case cases[] = {
      {"quedd", SlotModuleId(0xA0060000), 0xA0060000, true},
      {"Quedd", SlotModuleId(0xA006000F), 0xA006000F, true},  // the low four bits do not matter
      {"varn", SlotModuleId(0xB0110000), 0xB0110000, true},
      {"Varn", R"({"module_id": 2684747776.9})", 0xA0060000, true},  // fraction cut off
      {"quedd", R"({"module_id": 5.9})", 5, false},                   // no such card
      {"quedd", R"({"module_id": 0})", 0, false},                     // skipped silently
      {"QUEDD", SlotModuleId(0xA0060000), 0xA0060000, false},             // another letter case
      {"quedd ", SlotModuleId(0xA0060000), 0xA0060000, false},            // a trailing blank
      {"other", SlotModuleId(0xA0060000), 0xA0060000, false},
      {"quedd", "module_id=5", 0, false},                    // not a JSON object
      {"quedd", R"({"id": 2684747776})", 0, false},          // no member "module_id"
      {"quedd", R"({"module_id": "2684747776"})", 0, false}, // not a number
      {"quedd", R"({"module_id": -1})", 0, false},
      {"quedd", R"({"module_id": 4294967296})", 0, false},
      {"quedd", SlotModuleId(0xA0240000), 0xA0240000, false},  // a key in no row
  };
  SlotTree tree;
  // All modules share slot 3, where a Q06 sits. The V11 still gets its card object, as a model
  // mismatch is only traced.
  for (const Case& c : cases) tree.CardWith(3, c.series, c.parameters);
  Open(tree);
  const std::vector<CardNode*> nodes = CardNodes();
  ASSERT_EQ(nodes.size(), std::size(cases));
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].series) + " " + cases[i].parameters);
    EXPECT_EQ(nodes[i]->module_id, cases[i].module_id);
    EXPECT_EQ(nodes[i]->card != nullptr, cases[i].card);
    EXPECT_EQ(FieldText(nodes[i]->series), cases[i].series);
    EXPECT_EQ(nodes[i]->slot, 3);
  }
  // Three rows leave a trace, in tree order. Id 0 and refused series stay silent, and 5.9 is
  // reported as 00000005 after its fraction is cut off.
  const std::vector<std::string> traces = {
      "[KOV IO] ERROR: Slot 3 module model does not match. Requirement module card = V11, Detect installed module "
      "cards = Q06",
      "[KOV IO] ERROR: Unsupported module card model. Module ID=00000005.\n",
                                           "[KOV IO] ERROR: Unsupported module card model. Module ID=A0240000.\n"};
  EXPECT_EQ(Traces(), traces);

  Close();
  // The nodes outlive the close and can still be read; only their card pointers are reset.
  for (CardNode* node : CardNodes()) EXPECT_EQ(node->card, nullptr) << "close deletes every card";
  kovsim_ClearCallLog();
  Exchange();
  EXPECT_EQ(CallLog(), "") << "a closed driver does nothing";
}

TEST_F(SlotIoEntryTest, ModuleIdsThatDifferInTheirLowBitsMakeTheSameCard) {
  Q06Everywhere();
  SlotTree tree;
  tree.Card(1, 0xA0060000).Card(2, 0xA006000F);
  Open(tree);
  kovsim_ClearCallLog();
  Exchange();
  EXPECT_EQ(CallLog(),
            "kov_ReadDO 1 16 0x0 -> 1\nkov_WriteDO 1 16 0x0 -> 1\n"
            "kov_ReadDO 2 16 0x0 -> 1\nkov_WriteDO 2 16 0x0 -> 1\n")
      << "two Q06: 16 outputs, no inputs";
}

// The driver subtracts a probed offset from each configured slot. With offset 1, slot 1 is
// addressed as 0, and slot 0 wraps in 16 bits to 65535; with offset -1, slot 0 becomes 1.
TEST_F(SlotIoEntryTest, TheProbeFindsWhereTheSdkNumbersTheSlots) {
  struct Case {
    const char* what;
    uint32_t length;  // of the backplane
    bool fail_first_probe;
    uint16_t configured;
    uint32_t addressed;
  };
  const Case cases[] = {
      {"nine slots answer", 9, false, 4, 4},
      {"slot 1 gives no name", 1, false, 0, 0},
      {"the first call fails: offset 1", 9, true, 1, 0},
      {"offset 1 wraps slot 0", 9, true, 0, 65535},
      {"slot 2 gives no name: offset -1", 2, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kovsim_BackplaneReset();
    kovsim_SetBackplaneLength(c.length);
    // Address 65535 lies outside the backplane, so that case runs without a card.
    if (c.addressed < c.length) kovsim_SetCard(c.addressed, "Q06");
    // Only the first name call to slot 0 fails, which is enough to make the probe choose offset 1.
    if (c.fail_first_probe) kovsim_FailNext("kov_GetModuleName", 0, 1, 1);
    SlotTree tree;
    tree.Card(c.configured, 0xA0060000);
    Open(tree);
    EXPECT_EQ(CardNodes()[0]->slot, c.addressed & 0xFFFF);
    kovsim_ClearCallLog();
    Exchange();
    // A working card shows up as one output read and an absent one as one name check, so the sum
    // is 1 either way. The name check for 65535 is counted under its low byte, 255.
    EXPECT_EQ(Calls("kov_ReadDO", static_cast<int32_t>(c.addressed)) + Calls("kov_GetModuleName", c.addressed & 0xFF),
              1u)
        << "the card is addressed there";
    Close();
  }
}

TEST_F(SlotIoEntryTest, OnlyTheFirstOpenedRootWithGroupsIsServed) {
  Q06Everywhere();
  {
    SlotTree two_roots;
    two_roots.Card(1, 0xA0060000);
    // The second root holds a card in slot 5, whose output writes would reveal it if that root
    // were served.
    two_roots.io().Driver("Vada_SlotIo").Root(3).Group().SubGroup(SlotModulePayload(5, "quedd", SlotModuleId(0xA0060000)));
    Open(two_roots);
    kovsim_ClearCallLog();
    Exchange();
    EXPECT_EQ(Calls("kov_WriteDO", 1), 1u);
    EXPECT_EQ(Calls("kov_WriteDO", 5), 0u) << "the second root is not served";
    Close();
  }
  // A root without groups is not recorded, so the next root's open is served.
  SlotTree bare_first(false);
  // Root 2 has no group, while root 3 below carries the card in slot 5.
  bare_first.io().Driver("Vada_SlotIo").Root(2);
  bare_first.io().Driver("Vada_SlotIo").Root(3).Group().SubGroup(SlotModulePayload(5, "quedd", SlotModuleId(0xA0060000)));
  Open(bare_first);
  kovsim_ClearCallLog();
  Exchange();
  EXPECT_EQ(Calls("kov_WriteDO", 5), 1u);
}

TEST_F(SlotIoEntryTest, ShortAndUnterminatedRecordsAreReadWithinThemselves) {
  Q06Everywhere();
  SlotTree tree;
  // A card record that ends inside its model text, one whose parameters run
  // to the record's end without a NUL, and a channel without its code.
  std::vector<uint8_t> cut = SlotModulePayload(2, "quedd", "");
  // At 40 bytes the series is still complete, but the model and parameters are lost, so the model
  // reads as empty and the id as 0.
  cut.resize(40);
  // The second record asks for a Q09, so slot 2 must hold one instead of the Q06 for its inputs to
  // be read.
  kovsim_SetCard(2, "Q09");
  std::vector<uint8_t> open_ended = SlotModulePayload(2, "quedd", SlotModuleId(0xA0090000));
  // Removes the closing NUL, so the parameter text has to be bounded by the record's length.
  open_ended.pop_back();
  tree.io().SubGroup(cut).SubGroup(open_ended).Channel(kTypeBool, 1, 0, {'C', 'H'});
  Open(tree);
  const std::vector<CardNode*> nodes = CardNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->module_id, 0u);
  EXPECT_EQ(FieldText(nodes[0]->series), "quedd");
  EXPECT_EQ(FieldText(nodes[0]->model), "");
  EXPECT_EQ(nodes[1]->module_id, 0xA0090000u);
  kovsim_SetInputs(2, 1);
  Exchange();
  EXPECT_EQ(BoolVar(1), 1) << "a channel without its code is input 0 of its card";
}

}  // namespace
}  // namespace velmora::vada::testing
