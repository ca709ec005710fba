#include "dialog/message_box.h"

#include <FL/Fl_Widget.H>
#include <FL/fl_ask.H>

namespace velmora::dialog {
namespace {

MessageBoxScript script;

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

}  // namespace

void SetMessageBoxScript(MessageBoxScript s) { script = std::move(s); }

int MessageBox(Window*, const std::string& text, const std::string& caption, unsigned type) {
  if (script) return script({text, caption, type});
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

}  // namespace velmora::dialog
