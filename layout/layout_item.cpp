/*
 * Sizes and places a tree of layout items in two passes. Measure works from the leaves up, turning
 * each item's size from units into pixels and growing it around its children; Arrange then works
 * from the root down, giving children their final positions. Both reach an item through its bounds
 * and content rectangle, so windows and window-less boxes follow the same path. Measure scales
 * whatever size it finds, so sizes must still be in units when it starts, and Arrange relies on
 * the pixel sizes it leaves behind.
 */
#include "layout/layout_item.h"

#include <algorithm>
#include <cstdlib>

namespace velmora {

namespace {

// Starts at 96 × 96. Items copy it when they are constructed, so a later change reaches only items
// made after it.
ScreenDpi current_dpi;

// v × numerator / denominator through a 64-bit product, to the nearest
// integer with halves away from zero; -1 when the result does not fit or the
// denominator is 0, as the platform's multiply-divide answers.
int32_t MulDiv(int32_t v, int32_t numerator, int32_t denominator) {
  if (denominator == 0) return -1;
  const int64_t product = static_cast<int64_t>(v) * numerator;
  // Half the divisor is added to the magnitude and the sign put back afterwards, which makes
  // rounding symmetric: 25 at 144 DPI is (3600 + 48) / 96 = 38, and -1 is (144 + 48) / 96 = 2,
  // negated to -2.
  const int64_t magnitude = (std::llabs(product) + std::llabs(denominator) / 2) / std::llabs(denominator);
  const int64_t result = ((product < 0) != (denominator < 0)) ? -magnitude : magnitude;
  if (result > INT32_MAX || result < INT32_MIN) return -1;
  return static_cast<int32_t>(result);
}

// The masked bits are compared as a whole, so two flags of one axis set together match neither
// test. 0x06, right and centre at once, is placed like left.
bool AlignsRight(uint32_t a) { return (a & kAlignHorizontalMask) == kAlignRight; }
bool CentresAcross(uint32_t a) { return (a & kAlignHorizontalMask) == kAlignHCenter; }
bool AlignsBottom(uint32_t a) { return (a & kAlignVerticalMask) == kAlignBottom; }
bool CentresDown(uint32_t a) { return (a & kAlignVerticalMask) == kAlignVCenter; }

}  // namespace

ScreenDpi CurrentScreenDpi() { return current_dpi; }
void SetCurrentScreenDpi(ScreenDpi dpi) { current_dpi = dpi; }

// An item starts as its own parent. That marks the root, and it is what ends the loop in FindRoot.
LayoutItem::LayoutItem(LayoutWindow* window, ScreenDpi dpi) : window_(window), parent_(this), dpi_(dpi) {}

LayoutItem::~LayoutItem() { children_.clear(); }

LayoutItem& LayoutItem::SetMargins(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  margins_ = {left, top, right, bottom};
  return *this;
}

LayoutItem& LayoutItem::SetSpacing(int32_t gap) {
  spacing_ = gap;
  return *this;
}

LayoutItem& LayoutItem::SetAlignment(uint32_t flags) {
  alignment_ = flags;
  return *this;
}

LayoutItem& LayoutItem::SetDirection(int32_t direction) {
  direction_ = direction;
  return *this;
}

LayoutItem& LayoutItem::SetSameSize(bool same_size) {
  same_size_ = same_size;
  return *this;
}

void LayoutItem::AddChild(LayoutItem& child) {
  // A box passes its children on to its own host, so parent links skip boxes although the box
  // still lists the child. Sizing follows the child lists; only FindRoot and hosting follow the
  // parent links.
  LayoutItem* host = window_ != nullptr ? this : parent_;
  child.parent_ = host;
  // A box that is still its own parent has no host window to give.
  if (child.window_ != nullptr && host->window_ != nullptr) child.window_->SetParent(host->window_);
  children_.push_back(&child);
}

void LayoutItem::RemoveAllChildren() { children_.clear(); }

LayoutItem& LayoutItem::FindRoot() {
  LayoutItem* item = this;
  while (item->parent_ != item) item = item->parent_;
  return *item;
}

LayoutWindow* LayoutItem::FindControl(int id) {
  if (window_ != nullptr) {
    if (LayoutWindow* found = window_->ChildById(id)) return found;
  }
  // A box has no window to ask, so it relies on its children, and an item's own window is not
  // tested. A box holding just the wanted control therefore answers null, while the item hosting
  // that control finds it.
  for (LayoutItem* child : children_) {
    if (LayoutWindow* found = child->FindControl(id)) return found;
  }
  return nullptr;
}

int32_t LayoutItem::ScaleX(int32_t v) const { return MulDiv(v, dpi_.x, 96); }
int32_t LayoutItem::ScaleY(int32_t v) const { return MulDiv(v, dpi_.y, 96); }

LayoutRect LayoutItem::ScaleRect(const LayoutRect& r) const {
  // The origin comes from a window's position, which is already in pixels, so only the width and
  // height are converted.
  return {r.left, r.top, r.left + ScaleX(r.Width()), r.top + ScaleY(r.Height())};
}

void LayoutItem::Apply() {
  Measure();
  Arrange();
}

void LayoutItem::Measure() {
  // Children go first because the sums below need their sizes in pixels.
  for (LayoutItem* child : children_) child->Measure();

  // The item's current size counts as 96-DPI units and becomes pixels.
  SetBounds(ScaleRect(GetBounds()));

  const LayoutRect content = GetContentRect();
  const int32_t n = static_cast<int32_t>(children_.size());
  int32_t sum_w = 0, sum_h = 0, max_w = 0, max_h = 0;
  for (LayoutItem* child : children_) {
    const LayoutRect b = child->GetBounds();
    sum_w += b.Width();
    sum_h += b.Height();
    max_w = std::max(max_w, b.Width());
    max_h = std::max(max_h, b.Height());
  }
  const int32_t margins_x = ScaleX(margins_.left + margins_.right);
  const int32_t margins_y = ScaleY(margins_.top + margins_.bottom);
  int32_t w = 0, h = 0;
  switch (direction_) {
    case kLayoutHorizontal:
      // Without children n - 1 is -1 and one gap is subtracted, which can make the width negative;
      // the comparison with the current content size below then decides.
      w = sum_w + (n - 1) * ScaleX(spacing_) + margins_x;
      h = max_h + margins_y;
      break;
    case kLayoutVertical:
      w = max_w + margins_x;
      h = sum_h + (n - 1) * ScaleY(spacing_) + margins_y;
      break;
    case kLayoutOverlay:
      w = max_w + margins_x;
      h = max_h + margins_y;
      break;
    default:
      // For an unknown direction the item keeps its scaled size, and Arrange likewise leaves the
      // children where they are.
      return;
  }
  // An item never shrinks below its current content size.
  w = std::max(w, content.Width());
  h = std::max(h, content.Height());
  if (direction_ == kLayoutOverlay && same_size_) {
    // Each child gets the full w × h, margins included, replacing the size from its own Measure.
    // Its contents follow later, when Arrange reads its new content rectangle.
    for (LayoutItem* child : children_) child->SetBounds({0, 0, w, h});
  }
  SetContentSize({0, 0, w, h});
}

int32_t LayoutItem::FreeWidth() {
  const int32_t n = static_cast<int32_t>(children_.size());
  int32_t used = ScaleX(margins_.left + margins_.right) + (n - 1) * ScaleX(spacing_);
  for (LayoutItem* child : children_) used += child->GetBounds().Width();
  const int32_t free = GetContentRect().Width() - used;
  // Children that overflow the item give 0, so right or centre alignment never starts them left of
  // the margin.
  return free < 1 ? 0 : free;
}

int32_t LayoutItem::FreeHeight() {
  const int32_t n = static_cast<int32_t>(children_.size());
  int32_t used = ScaleY(margins_.top + margins_.bottom) + (n - 1) * ScaleY(spacing_);
  for (LayoutItem* child : children_) used += child->GetBounds().Height();
  const int32_t free = GetContentRect().Height() - used;
  return free < 1 ? 0 : free;
}

void LayoutItem::Arrange() {
  LayoutRect a = GetContentRect();
  a.left += ScaleX(margins_.left);
  a.top += ScaleY(margins_.top);
  a.right -= ScaleX(margins_.right);
  a.bottom -= ScaleY(margins_.bottom);

  auto x_within = [&](int32_t w) {
    if (AlignsRight(alignment_)) return a.right - w;
    // Both halves are integer divisions: between 10 and 190 a child 30 wide starts at 100 - 15 =
    // 85.
    if (CentresAcross(alignment_)) return (a.left + a.right) / 2 - w / 2;
    return a.left;
  };
  auto y_within = [&](int32_t h) {
    if (AlignsBottom(alignment_)) return a.bottom - h;
    if (CentresDown(alignment_)) return (a.top + a.bottom) / 2 - h / 2;
    return a.top;
  };

  switch (direction_) {
    case kLayoutHorizontal: {
      int32_t x = a.left;
      // The children move as one block. In a width of 200 with margins of 10, a gap of 5 and
      // children of 30 and 40, 105 is free, so the first starts at 115.
      if (AlignsRight(alignment_)) x += FreeWidth();
      if (CentresAcross(alignment_)) x += FreeWidth() / 2;
      for (LayoutItem* child : children_) {
        const LayoutRect b = child->GetBounds();
        const int32_t y = y_within(b.Height());
        child->SetBounds({x, y, x + b.Width(), y + b.Height()});
        x += b.Width() + ScaleX(spacing_);
      }
      break;
    }
    case kLayoutVertical: {
      int32_t y = a.top;
      if (AlignsBottom(alignment_)) y += FreeHeight();
      if (CentresDown(alignment_)) y += FreeHeight() / 2;
      for (LayoutItem* child : children_) {
        const LayoutRect b = child->GetBounds();
        const int32_t x = x_within(b.Width());
        child->SetBounds({x, y, x + b.Width(), y + b.Height()});
        y += b.Height() + ScaleY(spacing_);
      }
      break;
    }
    case kLayoutOverlay:
      for (LayoutItem* child : children_) {
        const LayoutRect b = child->GetBounds();
        const int32_t x = x_within(b.Width());
        const int32_t y = y_within(b.Height());
        child->SetBounds({x, y, x + b.Width(), y + b.Height()});
      }
      break;
    default:
      return;
  }
  // Runs last because each child lays out its contents from the bounds it has just received.
  for (LayoutItem* child : children_) child->Arrange();
}

void LayoutItem::SetBounds(const LayoutRect& rect) {
  if (window_ != nullptr) {
    window_->Move(rect);
  } else {
    bounds_ = rect;
  }
}

void LayoutItem::SetContentSize(const LayoutRect& rect) {
  const LayoutRect outer = GetBounds();
  const LayoutRect content = GetContentRect();
  // The difference between outer and content size is the frame. A window of 6 × 23 with an empty
  // client area needs 101 × 68 to hold 95 × 45.
  const int32_t w = rect.Width() + outer.Width() - content.Width();
  const int32_t h = rect.Height() + outer.Height() - content.Height();
  // For a child window the corner is a screen position passed on as a parent position, so it is
  // provisional until the parent's Arrange sets it; only the size counts here.
  SetBounds({outer.left, outer.top, outer.left + w, outer.top + h});
}

LayoutRect LayoutItem::GetBounds() { return window_ != nullptr ? window_->ScreenRect() : bounds_; }

LayoutRect LayoutItem::GetContentRect() {
  // A box answers with bounds in its host's client coordinates, origin included, so its children
  // are placed straight into the host without any conversion.
  return window_ != nullptr ? window_->ClientRect() : bounds_;
}

}  // namespace velmora
