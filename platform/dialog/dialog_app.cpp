#include "dialog/dialog_app.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dialog/window.h"
#include "layout/layout_window.h"

namespace velmora::dialog {
namespace {

std::function<void()> display_lost;

// Xlib ends the process when this returns; the program's own end comes first.
int DisplayLost(Display*) {
  if (display_lost) display_lost();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Every wait of every event loop, the nested one of a message box included,
// hands out the messages posted to the windows.
void DeliverPosted(void*) { Window::DeliverPostedMessages(); }

}  // namespace

void SetDisplayLostHandler(std::function<void()> handler) { display_lost = std::move(handler); }

bool InitDialogs(std::string* why) {
  if (fl_display != nullptr) return true;
  // FLTK would end the process when it cannot connect, and an X server may
  // refuse a connection made right after another one closed: the layer
  // connects itself, once, and hands FLTK that connection.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = XDisplayName(nullptr);
    if (why != nullptr) {
      *why = name == nullptr || *name == 0 ? std::string("no display is set in DISPLAY")
                                           : std::string("cannot open the display \"") + name + "\"";
    }
    return false;
  }
  fl_open_display(display);
  // Xlib's own handler, and FLTK's, end the process with exit(), which runs
  // the destructors under threads that still work.
  XSetIOErrorHandler(&DisplayLost);
  Fl::add_check(&DeliverPosted, nullptr);
  Fl::lock();  // lets other threads wake the loop
  float h = 96, v = 96;
  Fl::screen_dpi(h, v);
  const int x = static_cast<int>(std::lround(h)), y = static_cast<int>(std::lround(v));
  SetCurrentScreenDpi({x > 0 ? x : 96, y > 0 ? y : 96});
  return true;
}

void PumpEvents(double seconds) {
  Window::DeliverPostedMessages();
  Fl::wait(seconds);
  Window::DeliverPostedMessages();
}

void FlushEvents() {
  Window::DeliverPostedMessages();
  Fl::check();
  Window::DeliverPostedMessages();
}

}  // namespace velmora::dialog

// The font library keeps its caches until the process ends; the leak checker
// of sanitized builds is told so, for every program that opens a display.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libX11.so\n"; }
