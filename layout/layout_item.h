#pragma once
// A node of a dialog's layout tree. An item stands for a window (a control,
// a page, a dialog) or is a window-less box that groups other items; it lays
// its children out side by side, stacked or on top of each other. Lengths
// given to an item are 96-DPI units, converted to pixels when the tree is
// applied. Apply on the root sizes the tree bottom-up, then places it
// top-down. Items own neither their window nor their children.
//
// All operations run on the user-interface thread that owns the windows.
#include <cstdint>
#include <vector>

#include "layout/layout_window.h"

namespace velmora {

enum LayoutAlignment : uint32_t {
  kAlignLeft = 0x01,
  kAlignRight = 0x02,
  kAlignHCenter = 0x04,
  kAlignHorizontalMask = 0x07,
  kAlignTop = 0x10,
  kAlignBottom = 0x20,
  kAlignVCenter = 0x40,
  kAlignVerticalMask = 0x70,
};

enum LayoutDirection : int32_t {
  kLayoutHorizontal = 0,
  kLayoutVertical = 1,
  kLayoutOverlay = 2,
};

class LayoutItem {
 public:
  // dpi: the screen the windows are shown on (CurrentScreenDpi() unless a
  // caller knows better).
  explicit LayoutItem(LayoutWindow* window = nullptr, ScreenDpi dpi = CurrentScreenDpi());
  virtual ~LayoutItem();
  LayoutItem(const LayoutItem&) = delete;
  LayoutItem& operator=(const LayoutItem&) = delete;

  LayoutItem& SetMargins(int32_t left, int32_t top, int32_t right, int32_t bottom);
  LayoutItem& SetSpacing(int32_t gap);
  LayoutItem& SetAlignment(uint32_t flags);
  LayoutItem& SetDirection(int32_t direction);
  LayoutItem& SetSameSize(bool same_size);

  // Links child under this item. The child's windows are hosted by this item's
  // window, or for a window-less box by the box's own host: a box must be
  // added to its parent before children are added to it.
  void AddChild(LayoutItem& child);
  void RemoveAllChildren();
  LayoutItem& FindRoot();
  // The first window with the control id: a direct child of this item's
  // window, else found depth-first through the children.
  LayoutWindow* FindControl(int id);

  void Apply();
  void Measure();
  void Arrange();
  int32_t FreeWidth();
  int32_t FreeHeight();

  int32_t ScaleX(int32_t v) const;
  int32_t ScaleY(int32_t v) const;
  LayoutRect ScaleRect(const LayoutRect& r) const;

  // A window item moves its window (rectangle in the parent window's client
  // coordinates); a window-less item keeps the rectangle as its bounds.
  virtual void SetBounds(const LayoutRect& rect);
  // Sizes the item so that its content area is rect's width and height.
  virtual void SetContentSize(const LayoutRect& rect);
  // The window's rectangle on the screen, or the bounds.
  virtual LayoutRect GetBounds();
  // The window's client rectangle, or the bounds.
  virtual LayoutRect GetContentRect();

  LayoutWindow* window() const { return window_; }
  LayoutItem* parent() const { return parent_; }
  const std::vector<LayoutItem*>& children() const { return children_; }

 protected:
  // For carriers whose window exists only after construction (a wrapper
  // creates its control after the item).
  void set_window(LayoutWindow* window) { window_ = window; }
  void set_dpi(ScreenDpi dpi) { dpi_ = dpi; }

 private:
  LayoutWindow* window_;
  LayoutItem* parent_;
  LayoutRect bounds_;
  LayoutRect margins_;  // left, top, right, bottom insets
  int32_t spacing_ = 0;
  uint32_t alignment_ = kAlignLeft | kAlignTop;
  int32_t direction_ = kLayoutHorizontal;
  bool same_size_ = false;
  ScreenDpi dpi_;
  std::vector<LayoutItem*> children_;
};

}  // namespace velmora
