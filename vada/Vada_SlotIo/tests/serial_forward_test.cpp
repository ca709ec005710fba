// The hand-over of the serial module series to a stub of the serial driver
// that logs its calls, the root it was given and its unloading.
#include <cstdio>

#include "slotio_fixture.h"

namespace velmora::vada::testing {
namespace {

constexpr char kSerialStub[] = "VADA/Vada_SerialIo.dll";

class SerialForwardTest : public SlotIoTest {
 protected:
  // Formats the address with %p to match the stub's log, so the test can check that the stub
  // received this very root node.
  std::string Root() const {
    char text[32];
    std::snprintf(text, sizeof text, "%p", IoDriverFindByName(built_->vmdb, "Vada_SlotIo"));
    return text;
  }
  std::string Vmdb() const {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(built_->vmdb));
    return text;
  }
};

// Op 3 is the open, 5 the exchange and 4 the close. Two serial modules still cause one call per
// step, because the root is handed over as a whole, and the argument rises from 1000 to 1001 over
// the two cycles.
TEST_F(SerialForwardTest, OpenExchangeAndCloseOfTheRootReachTheSerialDriverWhichIsThenUnloaded) {
  layout_.Install(VELMORA_TEST_SERIAL_DRIVER, kSerialStub);
  SlotTree tree;
  tree.CardWith(3, "brask", "9600,1").CardWith(4, "Drev", "9600,1");  // modules only: no card objects
  Open(tree);
  Exchange(2);
  const std::string root = Root();
  const std::string vmdb = Vmdb();
  Close();
  const std::string call = " id 1 level 1 root " + root + " vmdb " + vmdb + " argument ";
  EXPECT_EQ(layout_.Log(kSerialStub), "op 3" + call + "0\nop 5" + call + "1000\nop 5" + call + "1001\nop 4" + call +
                                          "0\nunloaded\n")
      << "the same root for all three, no trace sink, unloaded after its close";

  layout_.ClearLog(kSerialStub);
  Open(tree);
  EXPECT_EQ(layout_.Log(kSerialStub).substr(0, 5), "op 3 ") << "a later open loads it again";
}

TEST_F(SerialForwardTest, TheProgramDirectoryIsSearchedBeforeItsVadaFolder) {
  layout_.Install(VELMORA_TEST_SERIAL_DRIVER, "Vada_SerialIo.dll");
  // This stub lacks the entry but would still log its unloading, so its empty log below proves it
  // was not loaded at all.
  layout_.Install(VELMORA_TEST_SERIAL_DRIVER_NOENTRY, kSerialStub);
  SlotTree tree;
  tree.CardWith(3, "brask", "");
  Open(tree);
  Close();
  EXPECT_EQ(layout_.Log("Vada_SerialIo.dll").substr(0, 5), "op 3 ");
  EXPECT_EQ(layout_.Log(kSerialStub), "");
}

TEST_F(SerialForwardTest, WithoutTheSerialDriverEachModuleTracesAndTheCardsRunOn) {
  kovsim_SetCard(1, "Q06");
  SlotTree tree;
  tree.CardWith(3, "brask", "").Card(1, 0xA0060000).Bool(0x100, 1).CardWith(4, "Drev", "");
  Open(tree);
  // The failed load is reported once for each serial module, and there are two.
  const std::vector<std::string> traces(2, "[KOV IO] ERROR: Vada_SerialIo.dll failed to load.");
  EXPECT_EQ(Traces(), traces);
  // BOOL 1 feeds output 0 of the Q06, giving the output word 1; the card configured between the
  // two serial modules is still served.
  BoolVar(1) = 1;
  Exchange();
  EXPECT_EQ(kovsim_GetOutputs(1), 1u);
}

// Without the entry no operation can be passed on, so the log holds only the unloading. The load
// itself worked, so no error is traced.
TEST_F(SerialForwardTest, ALibraryWithoutTheEntryGetsNothingAndIsStillUnloaded) {
  layout_.Install(VELMORA_TEST_SERIAL_DRIVER_NOENTRY, kSerialStub);
  SlotTree tree;
  tree.CardWith(3, "brask", "");
  Open(tree);
  Exchange();
  Close();
  EXPECT_EQ(layout_.Log(kSerialStub), "unloaded\n");
  EXPECT_TRUE(Traces().empty());
}

}  // namespace
}  // namespace velmora::vada::testing
