/*
 * Checks scaling, sizing, placement and tree linking of layout items against worked pixel values,
 * using fake windows instead of a display. A test builds a small tree under a root window, applies
 * it or runs a single pass, and reads back the rectangles the windows were moved to. Items get an
 * explicit resolution, so the results do not depend on the shared screen setting.
 */
#include "layout/layout_item.h"

#include <gtest/gtest.h>

#include <ostream>

#include "fake_window.h"

namespace velmora {

// Lets a failed comparison print its rectangles. It stands in the namespace of LayoutRect, outside
// the unnamed one, because the test library finds it through the argument's type.
std::ostream& operator<<(std::ostream& out, const LayoutRect& r) {
  return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

using test::FakeControl;
using test::FakeWindow;

constexpr ScreenDpi k96{96, 96};
constexpr ScreenDpi k144{144, 144};

TEST(LayoutScaleTest, RoundsTheSixtyFourBitProductToTheNearestInteger) {
  struct Case {
    ScreenDpi dpi;
    int32_t v;
    int32_t x;
    int32_t y;
  };
  // The halves show the rounding: 1 at 144 DPI is 1.5 and becomes 2, and -1 becomes -2. 2000000000
  // would become 3000000000, which does not fit in 32 bits, so -1 comes back.
  const Case cases[] = {
      {k96, 75, 75, 75},         {k96, -7, -7, -7},         {k144, 1, 2, 2},
      {k144, -1, -2, -2},        {k144, 25, 38, 38},        {k144, 17, 26, 26},
      {{120, 144}, 1, 1, 2},     {{120, 96}, 2, 3, 2},      {k144, 2000000000, -1, -1},
      {{192, 72}, 1000000, 2000000, 750000},
  };
  for (const Case& c : cases) {
    LayoutItem item(nullptr, c.dpi);
    EXPECT_EQ(item.ScaleX(c.v), c.x) << c.v << " at " << c.dpi.x;
    EXPECT_EQ(item.ScaleY(c.v), c.y) << c.v << " at " << c.dpi.y;
  }
  LayoutItem item(nullptr, k144);
  // 75 × 25 becomes 113 × 38, and these are added to the unscaled corner (10, 20).
  EXPECT_EQ(item.ScaleRect({10, 20, 85, 45}), (LayoutRect{10, 20, 123, 58})) << "origin kept, size scaled";
}

// A 200 × 200 root window laying out a 30 × 20 and a 40 × 10 control with
// margins 10 and spacing 5.
struct PlacementCase {
  int32_t direction;
  // Raw flag values, horizontal in the low digit and vertical in the high one: 0x22 is right and
  // bottom, 0x44 is centred both ways. 0x00 and 0x06 name no single horizontal side and fall back
  // to left.
  uint32_t alignment;
  LayoutRect first;
  LayoutRect second;
};

TEST(LayoutArrangeTest, PlacesChildrenByDirectionAndAlignment) {
  // The free space explains the shifted rows. Across, 200 - 20 - 5 - 70 leaves 105, so right
  // alignment starts at 115 and centring at 10 + 52 = 62. Down, 200 - 20 - 5 - 30 leaves 145, so
  // the starts are 155 and 10 + 72 = 82. Direction 3 is unknown and moves nothing.
  const PlacementCase cases[] = {
      {kLayoutHorizontal, 0x11, {10, 10, 40, 30}, {45, 10, 85, 20}},
      {kLayoutHorizontal, 0x00, {10, 10, 40, 30}, {45, 10, 85, 20}},
      {kLayoutHorizontal, 0x06, {10, 10, 40, 30}, {45, 10, 85, 20}},
      {kLayoutHorizontal, 0x22, {115, 170, 145, 190}, {150, 180, 190, 190}},
      {kLayoutHorizontal, 0x44, {62, 90, 92, 110}, {97, 95, 137, 105}},
      {kLayoutVertical, 0x11, {10, 10, 40, 30}, {10, 35, 50, 45}},
      {kLayoutVertical, 0x42, {160, 82, 190, 102}, {150, 107, 190, 117}},
      {kLayoutVertical, 0x24, {85, 155, 115, 175}, {80, 180, 120, 190}},
      {kLayoutOverlay, 0x11, {10, 10, 40, 30}, {10, 10, 50, 20}},
      {kLayoutOverlay, 0x22, {160, 170, 190, 190}, {150, 180, 190, 190}},
      {kLayoutOverlay, 0x44, {85, 90, 115, 110}, {80, 95, 120, 105}},
      {3, 0x11, {0, 0, 30, 20}, {0, 0, 40, 10}},
  };
  for (const PlacementCase& c : cases) {
    // Declared before the controls so that it is destroyed after them: a fake window removes
    // itself from its parent's list in its destructor.
    FakeWindow dialog(1, {0, 0, 200, 200});
    LayoutItem root(&dialog, k96);
    root.SetMargins(10, 10, 10, 10).SetSpacing(5).SetDirection(c.direction).SetAlignment(c.alignment);
    FakeControl first(2, 30, 20), second(3, 40, 10);
    root.AddChild(first.item);
    root.AddChild(second.item);
    root.Apply();
    EXPECT_EQ(first.window.rect(), c.first) << "direction " << c.direction << " alignment " << c.alignment;
    EXPECT_EQ(second.window.rect(), c.second) << "direction " << c.direction << " alignment " << c.alignment;
    EXPECT_EQ(dialog.rect(), (LayoutRect{0, 0, 200, 200})) << "a larger window keeps its size";
  }
}

TEST(LayoutApplyTest, FixedControlsKeepTheirSizesAt96DpiAndScaleAt144) {
  struct Case {
    ScreenDpi dpi;
    LayoutRect dialog, first, second;
  };
  // The main dialog's shape: a vertical stack, margins and spacing 10, right
  // aligned and centred down, in a window that starts empty and grows.
  const Case cases[] = {
      {k96, {0, 0, 120, 95}, {35, 10, 110, 35}, {10, 45, 110, 85}},
      {k144, {0, 0, 180, 143}, {52, 15, 165, 53}, {15, 68, 165, 128}},
  };
  // At 144 DPI the heights are 38 and 60, the gap 15 and the margins 30 together, which makes 143.
  // The first control is 113 wide and ends at 165, hence its left edge at 52. The window fits its
  // content exactly, so centring down adds nothing.
  for (const Case& c : cases) {
    FakeWindow dialog(1, {});
    LayoutItem root(&dialog, c.dpi);
    root.SetMargins(10, 10, 10, 10).SetSpacing(10).SetAlignment(0x42).SetDirection(kLayoutVertical);
    FakeControl first(2, 75, 25, c.dpi), second(3, 100, 40, c.dpi);
    root.AddChild(first.item);
    root.AddChild(second.item);
    root.Apply();
    EXPECT_EQ(dialog.rect(), c.dialog) << c.dpi.x;
    EXPECT_EQ(first.window.rect(), c.first) << c.dpi.x;
    EXPECT_EQ(second.window.rect(), c.second) << c.dpi.x;
  }
}

TEST(LayoutApplyTest, RootWithAFrameGrowsAroundItsContentAndKeepsItsCorner) {
  // The frame takes 6 across and 23 down, so the client area starts out empty. The content needs
  // 75 + 20 by 25 + 20, and adding the frame gives an outer size of 101 × 68 from the corner (100,
  // 50).
  FakeWindow dialog(1, {100, 50, 106, 73}, {3, 20, 3, 3});
  LayoutItem root(&dialog, k96);
  root.SetMargins(10, 10, 10, 10).SetDirection(kLayoutVertical);
  FakeControl button(2, 75, 25);
  root.AddChild(button.item);
  root.Apply();
  EXPECT_EQ(dialog.rect(), (LayoutRect{100, 50, 201, 118}));
  EXPECT_EQ(dialog.ClientRect(), (LayoutRect{0, 0, 95, 45}));
  EXPECT_EQ(button.window.rect(), (LayoutRect{10, 10, 85, 35})) << "client coordinates, not the screen";
}

TEST(LayoutMeasureTest, AnItemWithoutChildrenCountsMinusOneGap) {
  // A control with margins and a larger gap keeps its own size.
  FakeControl control(1, 50, 20);
  control.item.SetMargins(5, 0, 5, 0).SetSpacing(20);
  // The sum is 0 - 20 + 10 = -10, so the control's own width of 50 wins.
  control.item.Measure();
  EXPECT_EQ(control.window.rect(), (LayoutRect{0, 0, 50, 20}));

  // An empty box is as wide as its margins less one gap.
  FakeWindow dialog(9, {0, 0, 10, 10});
  LayoutItem root(&dialog, k96);
  LayoutItem box(nullptr, k96);
  root.AddChild(box);
  box.SetMargins(30, 2, 30, 3).SetSpacing(20);
  // The width is 60 of margins less the gap of 20; the height has no gap in this direction and is
  // 2 + 3.
  box.Measure();
  EXPECT_EQ(box.GetBounds(), (LayoutRect{0, 0, 40, 5}));
  // Stacked, the width is the full 60 of margins. The height would be 5 - 20 = -15, so the 5 from
  // the first pass stays.
  box.SetDirection(kLayoutVertical).Measure();
  EXPECT_EQ(box.GetBounds(), (LayoutRect{0, 0, 60, 5})) << "never shrinks; the vertical gap is taken from the height";
}

TEST(LayoutArrangeTest, ChildrenWiderThanTheirBoxLeaveNoFreeSpace) {
  FakeWindow dialog(1, {0, 0, 100, 40});
  LayoutItem root(&dialog, k96);
  LayoutItem row(nullptr, k96);
  root.AddChild(row);
  row.SetSpacing(5).SetAlignment(kAlignRight);
  FakeControl first(2, 80, 20), second(3, 80, 20);
  row.AddChild(first.item);
  row.AddChild(second.item);
  // The bounds are set by hand because Measure, which would widen the row to its children, is left
  // out. The children and the gap need 165 of the 100 available.
  row.SetBounds({0, 0, 100, 40});
  EXPECT_EQ(row.FreeWidth(), 0);
  row.Arrange();
  EXPECT_EQ(first.window.rect(), (LayoutRect{0, 0, 80, 20})) << "right alignment starts like left";
  EXPECT_EQ(second.window.rect(), (LayoutRect{85, 0, 165, 20}));
  row.SetAlignment(kAlignHCenter).Arrange();
  EXPECT_EQ(first.window.rect(), (LayoutRect{0, 0, 80, 20}));
}

TEST(LayoutMeasureTest, SameSizeOverlayGivesEveryChildTheWidestPlusMargins) {
  // A tab of 100 × 100 holding two pages, as the main dialog's tab does.
  FakeWindow dialog(1, {0, 0, 10, 10});
  LayoutItem root(&dialog, k96);
  FakeControl tab(1501, 100, 100);
  tab.item.SetDirection(kLayoutOverlay).SetSameSize(true).SetMargins(2, 2, 2, 2);
  root.AddChild(tab.item);
  FakeControl general(10, 120, 50), retain(11, 80, 90);
  tab.item.AddChild(general.item);
  tab.item.AddChild(retain.item);
  EXPECT_EQ(general.window.parent(), &tab.window) << "pages become child windows of the tab";
  // The widest page gives 120 + 4 = 124. The tallest gives only 90 + 4 = 94, so the tab's own
  // height of 100 stays. Pages of 124 × 100 placed at the margin corner (2, 2) end at (126, 102).
  root.Apply();
  EXPECT_EQ(tab.window.ClientRect(), (LayoutRect{0, 0, 124, 100}));
  EXPECT_EQ(general.window.rect(), (LayoutRect{2, 2, 126, 102}));
  EXPECT_EQ(retain.window.rect(), (LayoutRect{2, 2, 126, 102})) << "same size, same point";
  EXPECT_EQ(dialog.ClientRect(), (LayoutRect{0, 0, 124, 100})) << "the dialog fits the tab";
}

// A page holding a window-less row with a group box, whose edit is hosted by
// the group box, as the redundancy page nests them.
struct NestedTree {
  // The order of the fields matters: windows are destroyed in reverse, so the edit goes before the
  // group box that hosts it, and the page goes last.
  FakeWindow page{100, {0, 0, 300, 200}};
  LayoutItem root{&page, k96};
  LayoutItem row{nullptr, k96};
  FakeControl group{2202, 10, 10};
  LayoutItem inner_row{nullptr, k96};
  FakeControl edit{2301, 150, 22};
  FakeControl set{2402, 75, 25};

  NestedTree() {
    // Linked from the page downwards, so each box already knows its host when it receives a child.
    root.AddChild(row);
    row.AddChild(group.item);
    group.item.AddChild(inner_row);
    inner_row.AddChild(edit.item);
    root.AddChild(set.item);
  }
};

TEST(LayoutTreeTest, ReparentsThroughWindowlessBoxesAndFindsControlsDepthFirst) {
  NestedTree tree;
  EXPECT_EQ(tree.group.window.parent(), &tree.page) << "a box hosts nothing itself";
  EXPECT_EQ(tree.edit.window.parent(), &tree.group.window);
  EXPECT_EQ(tree.inner_row.parent(), &tree.group.item);
  EXPECT_EQ(tree.row.parent(), &tree.root);

  EXPECT_EQ(tree.root.FindControl(2301), &tree.edit.window) << "through the row into the group box";
  EXPECT_EQ(tree.root.FindControl(2402), &tree.set.window);
  EXPECT_EQ(tree.root.FindControl(2202), &tree.group.window);
  EXPECT_EQ(tree.row.FindControl(2202), nullptr) << "an item's own window is no child of it";
  EXPECT_EQ(tree.root.FindControl(9999), nullptr);
  EXPECT_EQ(&tree.edit.item.FindRoot(), &tree.root);
  EXPECT_EQ(&tree.inner_row.FindRoot(), &tree.root);

  // Only the row's own list is emptied; window parents and the children's links upwards stay as
  // they were.
  tree.row.RemoveAllChildren();
  EXPECT_TRUE(tree.row.children().empty());
  EXPECT_EQ(tree.edit.window.parent(), &tree.group.window) << "removing re-parents nothing";
}

TEST(LayoutTreeTest, NestedBoxesPlaceInTheirHostsCoordinates) {
  NestedTree tree;
  tree.root.SetMargins(10, 10, 10, 10).SetDirection(kLayoutVertical).SetSpacing(5);
  tree.group.item.SetMargins(14, 26, 14, 14).SetDirection(kLayoutVertical);
  // The group grows to 150 + 28 by 22 + 40, that is 178 × 62, and stands at (10, 10). The last
  // control follows at 72 + 5 = 77. The inner row lies in the group's coordinates, so the edit
  // starts at the group's margins.
  tree.root.Apply();
  EXPECT_EQ(tree.group.window.rect(), (LayoutRect{10, 10, 188, 72}));
  EXPECT_EQ(tree.edit.window.rect(), (LayoutRect{14, 26, 164, 48})) << "inside the group box";
  EXPECT_EQ(tree.set.window.rect(), (LayoutRect{10, 77, 85, 102}));
}

TEST(LayoutTreeTest, AWindowAddedToAnUnlinkedBoxHasNoHost) {
  FakeWindow dialog(1, {0, 0, 100, 100});
  LayoutItem root(&dialog, k96);
  LayoutItem box(nullptr, k96);
  FakeControl control(2, 10, 10);
  box.AddChild(control.item);
  // Linking the box now sets the box's parent but does not visit the children it already holds, so
  // the control stays without a parent window.
  root.AddChild(box);
  EXPECT_EQ(control.window.parent(), nullptr);
  EXPECT_EQ(control.item.parent(), &box) << "the box was still its own parent";
}

}  // namespace
}  // namespace velmora
