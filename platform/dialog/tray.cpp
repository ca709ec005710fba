#include "dialog/tray.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include "dialog/window.h"

namespace velmora::dialog {
namespace {

constexpr int64_t kLeftDoubleClick = 515;
constexpr int kScreenMargin = 4;

TrayState state;
TrayRecord current_record;

// The bar chart of the application icon, one bar after the other, in the
// picture's colours: green while an application runs, grey while none does.
void DrawBars(int x, int y, int size) {
  fl_color(FL_BACKGROUND_COLOR);
  fl_rectf(x, y, size, size);
  const Fl_Color bars = state.picture == TrayPicture::kRunning ? fl_rgb_color(0, 160, 0) : fl_rgb_color(128, 128, 128);
  fl_color(bars);
  static const int tenths[kTrayBars] = {4, 7, 5, 9, 6, 8};
  const int pitch = std::max(2, (size - 2) / kTrayBars);
  const int width = pitch - std::max(1, pitch / 3);  // a gap between bars
  const int left = x + (size - (pitch * (kTrayBars - 1) + width)) / 2;
  for (int i = 0; i < kTrayBars; ++i) {
    const int height = std::max(1, tenths[i] * (size - 2) / 10);
    fl_rectf(left + i * pitch, y + size - 1 - height, width, height);
  }
}

// The notification area: a small borderless window holding the icon. It
// stays a window the window manager knows by its title.
class TrayWindow : public Fl_Double_Window {
 public:
  explicit TrayWindow(int size) : Fl_Double_Window(size, size, kTrayWindowTitle) {
    end();
    clear_border();
    position(Fl::w() - size - kScreenMargin, Fl::h() - size - kScreenMargin);
  }
  void draw() override { DrawBars(0, 0, w()); }
  int handle(int event) override {
    if (event == FL_PUSH && Fl::event_clicks() > 0 && current_record.window != nullptr) {
      Window::Post(current_record.window, current_record.callback_message, current_record.icon_id, kLeftDoubleClick);
      return 1;
    }
    return event == FL_PUSH ? 1 : Fl_Double_Window::handle(event);
  }
};

TrayWindow* view = nullptr;

void ShowView() {
  NoCurrentGroup();
  view = new TrayWindow((kTrayIconSizeAt96 * CurrentScreenDpi().y + 48) / 96);
  view->show();
}

void HideView() {
  delete view;
  view = nullptr;
}

}  // namespace

bool ShellNotifyIcon(TrayOperation operation, const TrayRecord& record) {
  if (record.size != kTrayRecordSize) return false;
  switch (operation) {
    case TrayOperation::kAdd:
      if (state.present) return false;
      state.present = true;
      ++state.adds;
      // Without a display there is nothing to show the icon on.
      if (record.window != nullptr && record.window->exists()) ShowView();
      break;
    case TrayOperation::kModify:
      if (!state.present) return false;
      ++state.modifies;
      break;
    case TrayOperation::kDelete:
      if (!state.present) return false;
      state.present = false;
      ++state.deletes;
      HideView();
      current_record = {};
      state.picture = TrayPicture::kNone;
      return true;
  }
  current_record = record;
  if ((record.flags & kTrayFlagIcon) != 0) state.picture = record.picture;
  if ((record.flags & kTrayFlagTip) != 0) state.tip = record.tip;
  if (view != nullptr) view->redraw();
  return true;
}

TrayState CurrentTray() {
  TrayState now = state;
  now.shown = view != nullptr && view->shown() && view->visible();
  if (view != nullptr) now.screen_rect = {view->x(), view->y(), view->x() + view->w(), view->y() + view->h()};
  return now;
}

}  // namespace velmora::dialog
