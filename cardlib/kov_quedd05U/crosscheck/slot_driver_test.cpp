// The slot I/O driver's "Q05U" card on this library over the simulated
// window: the card's range texts reach the library's ranges by meaning and
// the card's converters get the codes of the values.
#include "kovwindow/kovwin_sim.h"
#include "slotio_fixture.h"

namespace velmora::vada::testing {
namespace {

namespace sim = kovwin::sim;

constexpr uint32_t kQ05U = 0xA0055500;
constexpr uint32_t kSlot = 3;

class SlotDriverOnLibrary : public SlotIoTest {
 protected:
  // The card on both sides: the driver's backplane names the slot's model,
  // the window holds the card itself (firmware 1: ranges reach the
  // converter as the library's codes), calibrated with gain 65535.
  void Card() {
    kovsim_SetCard(kSlot, "Q05U");
    sim::Reset();
    sim::AoCardSetup setup;
    setup.firmware = 1;
    sim::InsertAoCard(kSlot, setup);
    for (uint32_t i = 0; i < 48; ++i) {
      sim::SetCardMemory(kSlot, 5, 2 * i, 0xFF);
      sim::SetCardMemory(kSlot, 5, 2 * i + 1, 0xFF);
    }
  }
};

TEST_F(SlotDriverOnLibrary, RangeTextsReachTheLibraryByMeaning) {
  const struct {
    const char* range;
    float value;
    uint8_t converter_range;
    uint16_t da;
  } cases[] = {
      {"0~20mA", 5.0f, 5, 16383},   // 0-20 mA: 5 mA is a quarter
      {"4~20mA", 8.0f, 4, 16383},   // 4-20 mA: 8 mA is a quarter
      {"0~10V", 2.5f, 1, 16383},    {"0~5V", 5.0f, 0, 65534},
      {"+/-10V", -5.0f, 3, 16383},  {"+/-5V", 0.0f, 2, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Card();
    SlotTree tree;
    tree.Card(kSlot, kQ05U)
        .Channel(0x306, kTypeReal, 10, std::string("{\"rt\": \"") + c.range + "\", \"vf\": \"EU\"}")
        .Status(20, 1, 1);
    Open(tree);
    Real(10) = c.value;
    Exchange();
    const sim::ConverterChannel channel = sim::CardChannel(kSlot, 6);
    EXPECT_EQ(channel.range, c.converter_range);
    EXPECT_EQ(channel.da, c.da);
    EXPECT_TRUE(channel.on);
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 1), 3) << "output written by a program";
    Close();
    built_.reset();
  }
}

TEST_F(SlotDriverOnLibrary, ACardTheLibraryDoesNotKnowFailsItsInit) {
  kovsim_SetCard(kSlot, "Q05U");
  sim::Reset();  // the driver's backplane has the card, the window does not
  SlotTree tree;
  tree.Card(kSlot, kQ05U).Channel(0x300, kTypeReal, 10, "{\"rt\": \"0~10V\", \"vf\": \"EU\"}").Status(20, 1, 1);
  Open(tree);
  Real(10) = 1.0f;
  Exchange();
  EXPECT_NE(Udint(1), 0u) << "the card reports its failed initialisation";
  EXPECT_EQ(sim::CardCommands(kSlot).size(), 0u);
}

}  // namespace
}  // namespace velmora::vada::testing
