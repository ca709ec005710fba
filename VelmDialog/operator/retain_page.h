#pragma once
// The Retain page: the base name of the retain export file, and Export,
// Import and Clear of the retain memory while no application runs.
#include "layout/controls/layout_controls.h"

namespace velmora {

class RetainPage : public LayoutPage {
 public:
  bool OnInitDialog() override;
  void OnTimer(int timer_id) override;
  bool OnCommand(int id, int code) override;

  void Refresh();
  void OnSet();
  void OnImportOrExport(bool import);
  void OnClear();

 private:
  void ShowStoredName();
  bool RefusedWhileRunning();

  LayoutItem name_row_, button_row_;
  LayoutStatic name_label_, extension_, spacer_;
  LayoutEdit name_edit_;
  LayoutButton set_, import_, export_, clear_;
};

}  // namespace velmora
