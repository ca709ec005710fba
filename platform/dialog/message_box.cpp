#include "dialog/message_box.h"

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>

#include <vector>

namespace velmora::dialog {
namespace {

MessageBoxScript script;
// Boxes shown now, and whether CloseMessageBoxes closed them (user-interface
// thread).
int open_boxes = 0;
bool closing = false;

const char* IconLetter(unsigned type) {
  switch (type & kMbIconMask) {
    case kMbIconStop:
      return "X";
    case kMbIconExclamation:
      return "!";
    case kMbIconInformation:
      return "i";
    default:
      return "";
  }
}

int ShowBox(const std::string& text, const std::string& caption, unsigned type) {
  fl_message_title(caption.c_str());
  fl_message_icon()->label(IconLetter(type));
  if ((type & kMbButtonMask) == kMbYesNo) {
    // Enter answers Yes, Escape No.
    return fl_choice("%s", "No", "Yes", nullptr, text.c_str()) == 1 ? kIdYes : kIdNo;
  }
  fl_close = "OK";  // FLTK's box would say "Close"
  fl_message("%s", text.c_str());
  return kIdBoxOk;
}

}  // namespace

void SetMessageBoxScript(MessageBoxScript s) { script = std::move(s); }

int MessageBox(Window*, const std::string& text, const std::string& caption, unsigned type) {
  if (script) return script({text, caption, type});
  ++open_boxes;
  const int answer = ShowBox(text, caption, type);
  --open_boxes;
  if (!closing) return answer;
  if (open_boxes == 0) closing = false;
  return (type & kMbButtonMask) == kMbYesNo ? kIdNo : kIdBoxOk;
}

void CloseMessageBoxes() {
  if (open_boxes == 0) return;
  closing = true;
  // A box is the only modal window of the layer; hidden, its loop ends.
  std::vector<Fl_Window*> boxes;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    if (w->modal()) boxes.push_back(w);
  }
  for (Fl_Window* box : boxes) box->hide();
  Fl::flush();
}

}  // namespace velmora::dialog
