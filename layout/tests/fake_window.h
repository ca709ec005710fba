#pragma once
// A window system without a display: windows with positions relative to
// their parent's client area, an optional frame around the client area, and
// control ids.
#include <algorithm>
#include <vector>

#include "layout/layout_window.h"

namespace velmora::test {

class FakeWindow : public LayoutWindow {
 public:
  FakeWindow(int id, LayoutRect rect, LayoutRect frame = {}) : id_(id), rect_(rect), frame_(frame) {}
  ~FakeWindow() override { SetParent(nullptr); }

  void Move(const LayoutRect& rect) override { rect_ = rect; }
  LayoutRect ScreenRect() const override {
    int32_t x = rect_.left, y = rect_.top;
    if (parent_ != nullptr) {
      const LayoutRect p = parent_->ScreenRect();
      x += p.left + parent_->frame_.left;
      y += p.top + parent_->frame_.top;
    }
    return {x, y, x + rect_.Width(), y + rect_.Height()};
  }
  LayoutRect ClientRect() const override {
    return {0, 0, rect_.Width() - frame_.left - frame_.right, rect_.Height() - frame_.top - frame_.bottom};
  }
  void SetParent(LayoutWindow* parent) override {
    if (parent_ != nullptr) std::erase(parent_->children_, this);
    parent_ = static_cast<FakeWindow*>(parent);
    if (parent_ != nullptr) parent_->children_.push_back(this);
  }
  LayoutWindow* ChildById(int id) const override {
    for (FakeWindow* child : children_) {
      if (child->id_ == id) return child;
    }
    return nullptr;
  }

  // The rectangle in the parent's client coordinates.
  const LayoutRect& rect() const { return rect_; }
  FakeWindow* parent() const { return parent_; }

 private:
  int id_;
  LayoutRect rect_;
  LayoutRect frame_;
  FakeWindow* parent_ = nullptr;
  std::vector<FakeWindow*> children_;
};

// A control and its layout item, as the dialog's wrappers pair them.
struct FakeControl {
  FakeControl(int id, int32_t width, int32_t height, ScreenDpi dpi = {})
      : window(id, {0, 0, width, height}), item(&window, dpi) {}
  FakeWindow window;
  LayoutItem item;
};

}  // namespace velmora::test
