#pragma once
// What the layout library needs of a window system: a rectangle type and the
// few window operations it calls. The dialog layer implements LayoutWindow
// for its controls; tests implement it without a display.
#include <cstdint>

namespace velmora {

struct LayoutRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool operator==(const LayoutRect&) const = default;
};

// A screen's logical pixels per inch.
struct ScreenDpi {
  int32_t x = 96;
  int32_t y = 96;
};

class LayoutWindow {
 public:
  virtual ~LayoutWindow() = default;
  // Moves and sizes the window; the rectangle is in the client coordinates
  // of its parent window (screen coordinates for a top-level window).
  virtual void Move(const LayoutRect& rect) = 0;
  // The window's outer rectangle in screen coordinates.
  virtual LayoutRect ScreenRect() const = 0;
  // The client area, origin (0, 0).
  virtual LayoutRect ClientRect() const = 0;
  // Makes this window a child window of parent.
  virtual void SetParent(LayoutWindow* parent) = 0;
  // The direct child window with the control id, or null.
  virtual LayoutWindow* ChildById(int id) const = 0;
};

// The resolution new items take; the dialog layer sets it from the display
// before it builds a window.
ScreenDpi CurrentScreenDpi();
void SetCurrentScreenDpi(ScreenDpi dpi);

}  // namespace velmora
