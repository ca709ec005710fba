/*
 * Builds the four-row status page and keeps it current by polling. The one-second timer set in
 * OnInitDialog drives Refresh, which reads the runtime's values afresh, writes them into the value
 * fields and posts the matching tray message to the main dialog. In the other direction the Set
 * button leads to OnSet, which turns the edit's text into a port and stores it, or refuses it with
 * a message box.
 */
#include "general_page.h"

#include <cerrno>
#include <cstdlib>

#include "dialog/message_box.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_main.h"
#include "window_registry/window_registry.h"

namespace velmora {

using namespace dialog;

namespace {

constexpr int kRefreshTimer = 2000;
constexpr int kSetButton = 2407;

}  // namespace

const char* RuntimeModeText(uint32_t mode) {
  switch (mode) {
    case 0:
      return "Standard";
    case 1:
      return "Redundancy - Main KOV";
    case 2:
      return "Redundancy - Backup KOV";
    default:
      return "";
  }
}

// The order carries meaning: the odd states are the running ones, and Refresh tests for 1, 3 and 5
// to pick the tray icon, so a reordering here must be matched there.
const char* RuntimeStateText(int state) {
  static const char* const texts[] = {"Idle",          "Running",         "Idle - Active",
                                      "Running - Active", "Idle - Passive", "Running - Passive"};
  return state >= 0 && state < 6 ? texts[state] : "";
}

uint16_t PortFromEditText(const std::string& text) {
  // The cut comes before the parsing, so "123456" is read as 12345 and not taken as 65535.
  const std::string first = text.substr(0, 5);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(first.c_str(), &end, 10);
  if (end == first.c_str()) return 0;  // no digits
  const unsigned long as_unsigned = static_cast<unsigned long>(value);
  // A negative number turns into a huge unsigned one and ends at the upper bound too: "-1" gives
  // 65535, as "70000" does, while "80x" gives 80 because strtol stops at the first character that
  // is no digit.
  return as_unsigned > 65535 ? 65535 : static_cast<uint16_t>(as_unsigned);
}

bool GeneralPage::OnInitDialog() {
  SetMargins(10, 10, 10, 10).SetSpacing(15).SetAlignment(0x40).SetDirection(kLayoutVertical);
  struct Row {
    LayoutItem& row;
    LayoutStatic& label;
    int label_id;
    const char* text;
    LayoutStatic& value;
    int value_id;
    int value_width;
  };
  // The entries hold references, so the loop creates the page's own members; the table's order is
  // the order in which the rows are added.
  const Row rows[] = {
      {mode_row_, mode_label_, 2103, "Mode:", mode_value_, 2109, 260},
      {state_row_, state_label_, 2104, "State:", state_value_, 2110, 260},
      {task_row_, task_label_, 2105, "Task:", task_value_, 2111, 260},
      {port_row_, port_label_, 2120, "Workbench Port:", port_value_, 2113, 45},
  };
  for (const Row& r : rows) {
    r.row.SetSpacing(5);
    if (&r.row == &port_row_) r.row.SetAlignment(0x40);
    AddChild(r.row);
    r.label.Create(r.text, kStaticRight, {0, 0, 120, 17}, this, r.label_id);
    r.row.AddChild(r.label);
    r.value.Create("", kStaticLeft, {0, 0, r.value_width, 17}, this, r.value_id);
    r.row.AddChild(r.value);
  }
  port_edit_.Create(kEditBorder, {0, 0, 55, 22}, this, 2306);
  port_edit_.LimitText(6);
  port_row_.AddChild(port_edit_);
  set_.Create("Set", kPushButton, {0, 0, 75, 25}, this, kSetButton);
  port_row_.AddChild(set_);
  SetTimer(kRefreshTimer, 1000);
  return true;
}

void GeneralPage::OnTimer(int) { Refresh(); }

bool GeneralPage::OnCommand(int id, int code) {
  if (id == kSetButton && code == kButtonClicked) {
    OnSet();
    return true;
  }
  return false;
}

void GeneralPage::Refresh() {
  mode_value_.SetText(RuntimeModeText(GetRuntimeMode()));
  const int state = GetRuntimeState();
  state_value_.SetText(RuntimeStateText(state));
  // The page is a child of the tab, the tab of the main dialog.
  Window* tab = GetParent();
  Window* main = tab != nullptr ? tab->GetParent() : nullptr;
  const bool running = state == 1 || state == 3 || state == 5;
  Window::Post(main, running ? kWmShowRunningIcon : kWmShowIdleIcon, 0, 0);
  // Read without a lock (runtime_main.h): the tick never waits behind a stop.
  char name[16] = {};
  GetApplicationName(name, sizeof name);
  task_value_.SetText(name[0] != 0 ? name : "No Task");
  port_value_.SetText(std::to_string(GetActiveWorkbenchPort()));
  // The edit is filled only when the flag is set; writing it on every tick would overwrite a port
  // the user is still typing.
  if (GetPortChangedFlag() != 0) {
    port_edit_.SetText(std::to_string(GetConfiguredWorkbenchPort()));
    SetPortChangedFlag(0);
  }
}

void GeneralPage::OnSet() {
  const uint16_t port = PortFromEditText(port_edit_.GetText());
  if (port == 0) {
    // Port 0 would leave the runtime unreachable from its next start on.
    MessageBox(this, "Please enter a port number from 1 to 65535.", "Warning", kMbOk | kMbIconExclamation);
    return;
  }
  SetWorkbenchPort(port);
  MessageBox(this, "Restart Velmora runtime for changes to take effect.", "Warning", kMbOk | kMbIconExclamation);
}

}  // namespace velmora
