// The Redundancy page alone (the main dialog never shows it): addresses are
// normalised when an edit is left, and Enter walks the edits to Set and back.
#include <gtest/gtest.h>

#include <chrono>

#include "dialog/dialog.h"
#include "dialog/dialog_app.h"
#include "missing_tool.h"
#include "redundancy_page.h"
#include "xvfb_session.h"

namespace velmora {
namespace {

TEST(RedundancyPageTest, AddressesAreNormalisedOrTurnIntoZeros) {
  EXPECT_EQ(NormalisedAddressText("192.168.1.10"), "192.168.1.10");
  // In the two-part form the last number fills the remaining three bytes, so the 1 of "10.1"
  // becomes 0.0.1.
  EXPECT_EQ(NormalisedAddressText("10.1"), "10.0.0.1") << "the short dotted form is normalised";
  EXPECT_EQ(NormalisedAddressText("10.0.0.256"), "0.0.0.0");
  EXPECT_EQ(NormalisedAddressText("255.255.255.255"), "0.0.0.0") << "equals the conversion's error value";
  EXPECT_EQ(NormalisedAddressText("router"), "0.0.0.0");
}

TEST(RedundancyPageTest, EnterMovesTheFocusAlongTheEditsToSetAndBack) {
  // The order matters: InitDialogs runs only once the shared X server is known to be there.
  if (test::SharedXvfb() == nullptr || !dialog::InitDialogs()) SKIP_FOR_MISSING_TOOL() << "no X server can be started";
  dialog::Dialog window;
  ASSERT_TRUE(window.Create("Probe", 500, 300));
  RedundancyPage page;
  ASSERT_TRUE(page.Create(103, &window));
  page.Apply();
  page.Show(true);
  window.Show(true);
  dialog::FlushEvents();

  // The cast is unchecked, and an id that is not found gives null, so the first lookup is asserted
  // before its result is used.
  auto control = [&](int id) { return static_cast<dialog::Window*>(page.FindControl(id)); };
  ASSERT_NE(control(2304), nullptr) << "edits inside the group boxes are found through the rows";
  EXPECT_EQ(control(2304)->GetParent()->id(), 2203) << "the LAN 2 group box hosts its edits";
  // Each pass sets its own starting focus, so one failed step does not spoil the next; the last
  // pair, 2402 to 2301, closes the ring.
  for (auto [from, to] : {std::pair{2301, 2302}, {2302, 2303}, {2303, 2304}, {2304, 2402}, {2402, 2301}}) {
    control(from)->SetFocus();
    ASSERT_TRUE(control(from)->HasFocus()) << from;
    page.OnOK();
    EXPECT_TRUE(control(to)->HasFocus()) << from << " -> " << to;
  }

  control(2301)->SetText("10.0.0.300");
  control(2301)->SetFocus();
  control(2302)->SetFocus();  // leaving the edit normalises it
  dialog::FlushEvents();
  EXPECT_EQ(control(2301)->GetText(), "0.0.0.0");
}

}  // namespace
}  // namespace velmora
