#include "dialog/tray.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <FL/fl_draw.H>

#include "dialog/window.h"

namespace velmora::dialog {
namespace {

constexpr int64_t kLeftDoubleClick = 515;

TrayState state;
TrayRecord current;

// Six bars of a bar chart in the picture's colours.
class TrayView : public Fl_Box {
 public:
  TrayView() : Fl_Box(0, 0, 10, 10) {}
  void draw() override {
    fl_color(FL_BACKGROUND_COLOR);
    fl_rectf(x(), y(), w(), h());
    const Fl_Color bars = state.picture == TrayPicture::kRunning ? fl_rgb_color(0, 160, 0) : fl_rgb_color(128, 128, 128);
    fl_color(bars);
    static const int heights[6] = {4, 7, 5, 9, 6, 8};
    for (int i = 0; i < 5; ++i) fl_rectf(x() + i * 2, y() + h() - heights[i], 1, heights[i]);
  }
  int handle(int event) override {
    if (event == FL_PUSH && Fl::event_clicks() > 0 && current.window != nullptr) {
      Window::Post(current.window, current.callback_message, current.icon_id, kLeftDoubleClick);
      return 1;
    }
    return event == FL_PUSH ? 1 : Fl_Box::handle(event);
  }
};

class OwnedView : public Window {
 public:
  void Create(Window* owner) {
    NoCurrentGroup();
    view_ = new TrayView();
    Attach(view_, -1, owner, false);
  }
  void Redraw() {
    if (view_ != nullptr) view_->redraw();
  }

 private:
  TrayView* view_ = nullptr;
};

OwnedView* view = nullptr;

}  // namespace

bool ShellNotifyIcon(TrayOperation operation, const TrayRecord& record) {
  if (record.size != kTrayRecordSize) return false;
  switch (operation) {
    case TrayOperation::kAdd:
      if (state.present) return false;
      state.present = true;
      ++state.adds;
      if (record.window != nullptr && record.window->exists()) {
        view = new OwnedView();
        view->Create(record.window);
      }
      break;
    case TrayOperation::kModify:
      if (!state.present) return false;
      ++state.modifies;
      break;
    case TrayOperation::kDelete:
      if (!state.present) return false;
      state.present = false;
      ++state.deletes;
      delete view;
      view = nullptr;
      current = {};
      state.picture = TrayPicture::kNone;
      return true;
  }
  current = record;
  if ((record.flags & kTrayFlagIcon) != 0) state.picture = record.picture;
  if ((record.flags & kTrayFlagTip) != 0) state.tip = record.tip;
  if (view != nullptr) view->Redraw();
  return true;
}

TrayState CurrentTray() { return state; }

}  // namespace velmora::dialog
