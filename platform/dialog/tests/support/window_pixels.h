#pragma once
// Test support: what a window of this process shows, read back from the X
// server after everything pending has been drawn.
#include <cstdint>
#include <vector>

class Fl_Window;

namespace velmora::test {

struct WindowPixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row after row, three bytes a pixel
  bool Empty() const { return rgb.empty(); }
  uint32_t At(int x, int y) const;  // 0xRRGGBB; 0xFFFFFFFF outside
};

// The window's client area; empty when it is not shown.
WindowPixels CaptureWindow(Fl_Window* window);

}  // namespace velmora::test
