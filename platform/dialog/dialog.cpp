/*
 * Puts modal dialogs and their child pages on FLTK widgets. Create attaches a new widget to its
 * Window and then runs OnInitDialog; RunModal shows the window and pumps events until EndDialog
 * has set ended_. Enter reaches OnOK through the widget's handle, while closing the window reaches
 * OnCancel through its callback.
 */
#include "dialog/dialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_RGB_Image.H>

#include <memory>

#include "dialog/dialog_app.h"

namespace velmora::dialog {
namespace {

class DialogWidget : public Fl_Double_Window {
 public:
  DialogWidget(int w, int h) : Fl_Double_Window(w, h) {}
  std::unique_ptr<Fl_RGB_Image> icon_image;

  int handle(int event) override {
    const int used = Fl_Double_Window::handle(event);
    // Only key presses that no child has used go further, so a control that handles Enter itself
    // keeps it.
    if (used || (event != FL_KEYBOARD && event != FL_SHORTCUT)) return used;
    if (Fl::event_key() != FL_Enter && Fl::event_key() != FL_KP_Enter) return 0;
    // The page that holds the focus takes Enter, else the dialog.
    for (Fl_Widget* w = Fl::focus(); w != nullptr; w = w->parent()) {
      Window* window = Window::FromWidget(w);
      if (window != nullptr && window->TakesEnter()) {
        window->OnOK();
        return 1;
      }
    }
    // Reached when nothing has the focus, or nothing from it upward takes Enter.
    if (Window* dialog = Window::FromWidget(this)) dialog->OnOK();
    return 1;
  }
};

void Cancelled(Fl_Widget* widget, void*) {
  if (Dialog* dialog = dynamic_cast<Dialog*>(Window::FromWidget(widget))) dialog->OnCancel();
}

}  // namespace

bool Dialog::Create(const std::string& title, int width, int height) {
  NoCurrentGroup();
  DialogWidget* window = new DialogWidget(width, height);
  window->copy_label(title.c_str());
  window->callback(&Cancelled);
  Attach(window, 0, nullptr, true);
  // Cleared before OnInitDialog, which may itself call EndDialog: RunModal then shows nothing and
  // returns that result at once.
  ended_ = false;
  return OnInitDialog();
}

int Dialog::RunModal() {
  if (!exists()) return -1;
  if (!ended_) static_cast<Fl_Window*>(widget())->show();
  while (!ended_) PumpEvents(1.0);
  return result_;
}

void Dialog::EndDialog(int result) {
  result_ = result;
  ended_ = true;
  if (exists()) widget()->hide();
}

void Dialog::CenterWindow() {
  if (!exists()) return;
  Fl_Widget* w = widget();
  w->position((Fl::w() - w->w()) / 2, (Fl::h() - w->h()) / 2);
}

void Dialog::SetIcon(const unsigned char* rgb, int width, int height) {
  DialogWidget* window = static_cast<DialogWidget*>(widget());
  if (window == nullptr) return;
  // The image refers to `rgb` without copying it, so the pixels must stay in memory as long as the
  // image.
  window->icon_image = std::make_unique<Fl_RGB_Image>(rgb, width, height, 3);
  window->icon(window->icon_image.get());
}

bool Page::Create(int, Window* parent) {
  NoCurrentGroup();
  Fl_Group* group = new Fl_Group(0, 0, kTemplateWidth, kTemplateHeight);
  group->box(FL_FLAT_BOX);
  group->hide();
  Attach(group, 0, parent, true);
  return OnInitDialog();
}

}  // namespace velmora::dialog
