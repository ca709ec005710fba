#pragma once
// The Redundancy page: the addresses and masks of the two LAN links of a
// redundant pair, the manual switch to passive and the pair's LEDs. The main
// dialog constructs it but never shows it.
#include <string>

#include "layout/controls/layout_controls.h"

namespace velmora {

// The text an address edit shows after it loses the focus: the normalised
// dotted form, or "0.0.0.0" for text the conversion refuses (also
// "255.255.255.255", whose value is the conversion's error value).
std::string NormalisedAddressText(const std::string& text);

class RedundancyPage : public LayoutPage {
 public:
  bool OnInitDialog() override;
  void OnTimer(int timer_id) override;
  bool OnCommand(int id, int code) override;
  // Enter moves the focus 2301 -> 2302 -> 2303 -> 2304 -> Set -> 2301.
  void OnOK() override;

 private:
  struct Link {
    LayoutButton group;
    LayoutItem ip_row, mask_row;
    LayoutStatic ip_label, mask_label;
    LayoutEdit ip, mask;
  };
  void BuildLink(Link& link, const char* title, int group_id, int first_id);
  void ShowLanSettings();
  uint32_t EditValue(int id);

  LayoutItem group_row_, button_row_;
  Link lan1_, lan2_;
  LayoutButton set_, switch_;
};

}  // namespace velmora
