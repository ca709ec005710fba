#pragma once
// The General page: the runtime's mode, state, application and workbench
// port, refreshed once a second, and the port to use from the next start.
// The same tick tells the main dialog which tray icon to show.
#include <string>

#include "layout/controls/layout_controls.h"

namespace velmora {

const char* RuntimeModeText(uint32_t mode);
const char* RuntimeStateText(int state);
// The port the Set button stores for an edit's text: at most its first five
// characters read as a decimal number, above 65535 (unsigned) taken as 65535;
// 0 when the text holds no number or gives port 0, which is refused.
uint16_t PortFromEditText(const std::string& text);

class GeneralPage : public LayoutPage {
 public:
  bool OnInitDialog() override;
  void OnTimer(int timer_id) override;
  bool OnCommand(int id, int code) override;

  void Refresh();
  void OnSet();

 private:
  LayoutItem mode_row_, state_row_, task_row_, port_row_;
  LayoutStatic mode_label_, mode_value_, state_label_, state_value_, task_label_, task_value_;
  LayoutStatic port_label_, port_value_;
  LayoutEdit port_edit_;
  LayoutButton set_;
};

}  // namespace velmora
