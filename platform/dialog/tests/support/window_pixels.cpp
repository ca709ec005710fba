/*
 * Reads an FLTK window back from the X server and repacks it as RGB bytes. CaptureWindow draws
 * what is pending, fetches one image and sends each pixel through Channel once per colour mask. At
 * then looks a pixel up in that copy, which no later drawing changes.
 */
#include "window_pixels.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::test {
namespace {

// The 8 bits of a colour channel under its mask.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long top = mask >> shift;
  // Stretches a channel of fewer bits to 0..255: under a 5-bit mask, value 16 of top 31 gives 16 *
  // 255 / 31 = 131.
  return static_cast<uint8_t>(value * 255 / top);
}

}  // namespace

uint32_t WindowPixels::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFF;
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

WindowPixels CaptureWindow(Fl_Window* window) {
  WindowPixels pixels;
  if (window == nullptr || !window->shown() || !window->visible()) return pixels;
  Fl::flush();
  // Waits until the server has carried out the drawing requests; the image could otherwise show
  // older contents.
  XSync(fl_display, False);
  XImage* image = XGetImage(fl_display, fl_xid(window), 0, 0, static_cast<unsigned>(window->w()),
                            static_cast<unsigned>(window->h()), AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  pixels.width = image->width;
  pixels.height = image->height;
  pixels.rgb.reserve(static_cast<size_t>(pixels.width) * pixels.height * 3);
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      pixels.rgb.push_back(Channel(p, image->red_mask));
      pixels.rgb.push_back(Channel(p, image->green_mask));
      pixels.rgb.push_back(Channel(p, image->blue_mask));
    }
  }
  XDestroyImage(image);
  return pixels;
}

}  // namespace velmora::test
