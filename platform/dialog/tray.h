#pragma once
// The notification area, kept as a record of what was asked of it and shown
// as a small window of its own in the bottom right corner of the screen, so
// that the icon stays on screen while the window it belongs to is hidden. A
// double click on it sends the icon's callback message with lParam 515, as
// the controller's tray does.
#include <cstdint>
#include <string>

#include "layout/layout_window.h"

namespace velmora::dialog {

class Window;

constexpr uint32_t kTrayRecordSize = 152;
constexpr uint32_t kTrayFlagMessage = 0x1;
constexpr uint32_t kTrayFlagIcon = 0x2;
constexpr uint32_t kTrayFlagTip = 0x4;

// The title of the tray's window.
constexpr char kTrayWindowTitle[] = "Notification area";
// The icon's size on a 96-DPI screen, scaled to the screen.
constexpr int kTrayIconSizeAt96 = 16;
constexpr int kTrayBars = 6;

// The pictures the tray can show.
enum class TrayPicture { kNone, kIdle, kRunning };

struct TrayRecord {
  uint32_t size = kTrayRecordSize;
  Window* window = nullptr;
  uint32_t icon_id = 0;
  uint32_t flags = 0;
  uint32_t callback_message = 0;
  TrayPicture picture = TrayPicture::kNone;
  std::string tip;
};

enum class TrayOperation { kAdd, kModify, kDelete };

// False for a record of the wrong size, a modify or delete of an icon that
// is not there, or an add of one that is.
bool ShellNotifyIcon(TrayOperation operation, const TrayRecord& record);

// What the tray holds now, and how often it was asked to change.
struct TrayState {
  bool present = false;
  TrayPicture picture = TrayPicture::kNone;
  std::string tip;
  int adds = 0;
  int modifies = 0;
  int deletes = 0;
  // The tray's window on the screen: shown, and where (screen coordinates).
  bool shown = false;
  LayoutRect screen_rect;
};
TrayState CurrentTray();

}  // namespace velmora::dialog
