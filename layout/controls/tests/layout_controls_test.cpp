/*
 * Exercises the layout controls on real widgets in one parent window, so the tests need an X
 * display. They create controls with unit sizes, link them under a tab or a root item, and compare
 * widget positions, visibility and font sizes with what the layout should give.
 */
#include "layout/controls/layout_controls.h"

#include <FL/Fl_Tabs.H>
#include <gtest/gtest.h>

#include "dialog/dialog_app.h"
#include "missing_tool.h"
#include "xvfb_session.h"

namespace velmora {
namespace {

class LayoutControlsTest : public ::testing::Test {
 protected:
  // The order matters: dialogs are initialized only once a display is there, and the window comes
  // last because the controls under test are created as its children.
  void SetUp() override {
    if (test::SharedXvfb() == nullptr || !dialog::InitDialogs()) SKIP_FOR_MISSING_TOOL() << "no X server can be started";
    ASSERT_TRUE(window_.Create("Probe", 100, 100));
  }
  dialog::Dialog window_;
};

TEST_F(LayoutControlsTest, TabItemsAndPagesStayInStepAndOnePageIsShown) {
  LayoutTab tab;
  ASSERT_TRUE(tab.Create(0, {0, 0, 100, 100}, &window_, 1501));
  LayoutPage general, retain;
  ASSERT_TRUE(general.Create(103, &window_));
  ASSERT_TRUE(retain.Create(103, &window_));
  tab.AddChild(general);
  tab.AddChild(retain);
  tab.AddPage("General", &general);
  // The null page in the middle must add neither an item nor a page. "Retain" therefore lands at
  // index 1, and a tab index can be used directly as a page index.
  tab.AddPage("Nothing", nullptr);
  tab.AddPage("Retain", &retain);
  ASSERT_EQ(tab.ItemCount(), 2);
  EXPECT_EQ(tab.ItemLabel(1), "Retain");
  EXPECT_EQ(general.GetParent(), &tab);

  tab.ShowFirstPage();
  EXPECT_TRUE(general.IsVisible());
  EXPECT_FALSE(retain.IsVisible());

  tab.SetCurSel(1);
  tab.SelectPage();
  EXPECT_FALSE(general.IsVisible());
  EXPECT_TRUE(retain.IsVisible());
  // With no change of selection in between, hiding the current page must not leave the tab empty.
  tab.SelectPage();
  EXPECT_TRUE(retain.IsVisible()) << "the same item again keeps its page";
  EXPECT_EQ(tab.current_page(), 1);
}

TEST_F(LayoutControlsTest, TheTabsContentIsItsDisplayAreaWidenedLeft) {
  LayoutTab tab;
  ASSERT_TRUE(tab.Create(0, {0, 0, 200, 150}, &window_, 1501));
  const LayoutRect area = tab.GetContentRect();
  // The display area starts 2 pixels in; widening it by 2 on the left brings it back to 0, while
  // the right edge stays at 200 - 2 = 198.
  EXPECT_EQ(area.left, 0);
  EXPECT_EQ(area.top, 2 + tab.TabHeight());
  EXPECT_EQ(area.right, 198);
  EXPECT_EQ(area.bottom, 148);

  // A page placed by the tab's layout fills that area.
  LayoutPage page;
  ASSERT_TRUE(page.Create(103, &window_));
  tab.SetDirection(kLayoutOverlay).SetSameSize(true);
  tab.AddChild(page);
  tab.Arrange();
  EXPECT_EQ(page.widget()->y() - tab.widget()->y(), area.top);
}

TEST_F(LayoutControlsTest, EditsKeepTheSystemFontWhileLabelsAndButtonsTakeArial) {
  LayoutStatic label;
  LayoutButton button, plain(false);
  LayoutEdit edit;
  ASSERT_TRUE(label.Create("Workbench Port:", dialog::kStaticRight, {0, 0, 120, 17}, &window_, 2120));
  ASSERT_TRUE(button.Create("Set", dialog::kPushButton, {0, 0, 75, 25}, &window_, 2407));
  ASSERT_TRUE(plain.Create("Install", dialog::kPushButton, {0, 0, 75, 25}, &window_, 1));
  ASSERT_TRUE(edit.Create(dialog::kEditBorder, {0, 0, 55, 22}, &window_, 2306));
  // Points to pixels, rounded by adding half of 72: at 96 DPI this is (960 + 36) / 72 = 13.
  const int arial = (10 * CurrentScreenDpi().y + 36) / 72;
  EXPECT_EQ(label.FontPixels(), arial);
  EXPECT_EQ(button.FontPixels(), arial);
  EXPECT_NE(edit.FontPixels(), arial) << "the edit keeps the system font";
  EXPECT_EQ(plain.FontPixels(), edit.FontPixels()) << "a control made without a font keeps the system's";
}

TEST_F(LayoutControlsTest, ControlsAreLaidOutFromTheirUnitSizes) {
  LayoutItem root(&window_);
  root.SetMargins(10, 10, 10, 10).SetDirection(kLayoutVertical);
  LayoutStatic label;
  ASSERT_TRUE(label.Create("Mode:", dialog::kStaticRight, {0, 0, 120, 17}, &window_, 2103));
  root.AddChild(label);
  root.Apply();
  EXPECT_EQ(label.widget()->w(), root.ScaleX(120));
  EXPECT_EQ(label.widget()->x(), root.ScaleX(10));
  // The two side margins are added before scaling, so they are rounded once. At 100 DPI 20 units
  // give 21 pixels, whereas 10 units scaled twice would give 20.
  EXPECT_EQ(window_.widget()->w(), root.ScaleX(120) + root.ScaleX(20));
}

}  // namespace
}  // namespace velmora
