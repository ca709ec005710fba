#pragma once
// Message boxes. A test installs a script that answers them instead of a
// person; the script sees every box as it would be shown.
#include <functional>
#include <string>

namespace velmora::dialog {

class Window;

// Buttons and icons, combined as on the controller.
constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbYesNo = 0x4;
constexpr unsigned kMbButtonMask = 0xF;
constexpr unsigned kMbIconStop = 0x10;
constexpr unsigned kMbIconExclamation = 0x30;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kMbIconMask = 0xF0;

// Answers.
constexpr int kIdBoxOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

struct MessageBoxCall {
  std::string text;
  std::string caption;
  unsigned type;
};

using MessageBoxScript = std::function<int(const MessageBoxCall&)>;
// An empty script shows the boxes again.
void SetMessageBoxScript(MessageBoxScript script);

// Shows the box modally (the owner's other windows wait) and returns the answer.
int MessageBox(Window* owner, const std::string& text, const std::string& caption, unsigned type);

// Closes the boxes that are open (user-interface thread): each returns the
// answer that does nothing, No for Yes and No, OK for OK. For a request that
// must not wait for a person, such as terminate.
void CloseMessageBoxes();

}  // namespace velmora::dialog
