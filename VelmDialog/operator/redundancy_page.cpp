/*
 * Shows and edits the IPv4 address and mask of two network links and passes on a request to switch
 * to passive. A repeating timer drives the display: in modes 1 and 2 it locks the edits and sets
 * three LEDs, and in every mode it reloads the edits once the LAN changed flag is raised. The
 * edits hold dotted text, while the settings functions take network-order numbers, so values are
 * converted on the way in and out.
 */
#include "redundancy_page.h"

#include <arpa/inet.h>

#include "kovsdk/kovsdk.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_main.h"

namespace velmora {

using namespace dialog;

namespace {

constexpr int kRefreshTimer = 2000;
constexpr int kSetButton = 2402;
constexpr int kSwitchButton = 2401;
constexpr int kFirstEdit = 2301;
constexpr int kLastEdit = 2304;

std::string AddressText(uint32_t network_order) {
  in_addr address{};
  address.s_addr = network_order;
  return std::string(inet_ntoa(address)).substr(0, 15);
}

}  // namespace

std::string NormalisedAddressText(const std::string& text) {
  const uint32_t value = inet_addr(text.substr(0, 15).c_str());
  return value == INADDR_NONE ? "0.0.0.0" : AddressText(value);
}

void RedundancyPage::BuildLink(Link& link, const char* title, int group_id, int first_id) {
  link.group.Create(title, kGroupBox, {0, 0, 0, 0}, this, group_id);
  link.group.SetMargins(14, 26, 14, 14).SetDirection(kLayoutVertical).SetSpacing(15);
  group_row_.AddChild(link.group);
  // LAN 1's labels get ids 2114 and 2115, LAN 2's get 2116 and 2117.
  const int label_id = first_id == kFirstEdit ? 2114 : 2116;
  struct Row {
    LayoutItem& row;
    LayoutStatic& label;
    const char* text;
    LayoutEdit& edit;
    int id;
  };
  for (const Row& r : {Row{link.ip_row, link.ip_label, "IP:", link.ip, first_id},
                       Row{link.mask_row, link.mask_label, "Mask:", link.mask, first_id + 1}}) {
    r.row.SetSpacing(5).SetAlignment(0x40);
    link.group.AddChild(r.row);
    r.label.Create(r.text, kStaticRight, {0, 0, 40, 17}, this, label_id + (r.id - first_id));
    r.row.AddChild(r.label);
    r.edit.Create(kEditBorder, {0, 0, 150, 22}, this, r.id);
    r.edit.LimitText(16);
    r.row.AddChild(r.edit);
  }
}

bool RedundancyPage::OnInitDialog() {
  SetMargins(10, 10, 10, 10).SetSpacing(5).SetAlignment(0x42).SetDirection(kLayoutVertical);
  group_row_.SetSpacing(5).SetAlignment(kAlignRight);
  AddChild(group_row_);
  BuildLink(lan1_, "LAN 1", 2202, 2301);
  BuildLink(lan2_, "LAN 2", 2203, 2303);
  button_row_.SetSpacing(5);
  AddChild(button_row_);
  set_.Create("Set", kPushButton, {0, 0, 75, 25}, this, kSetButton);
  button_row_.AddChild(set_);
  switch_.Create("Switch", kPushButton, {0, 0, 75, 25}, this, kSwitchButton);
  button_row_.AddChild(switch_);
  SetTimer(kRefreshTimer, 1000);
  return true;
}

void RedundancyPage::ShowLanSettings() {
  for (int link = 1; link <= 2; ++link) {
    uint32_t values[2] = {0, 0};
    GetLanSetting(link, values);
    Link& edits = link == 1 ? lan1_ : lan2_;
    edits.ip.SetText(AddressText(values[0]));
    edits.mask.SetText(AddressText(values[1]));
  }
}

void RedundancyPage::OnTimer(int) {
  const uint32_t mode = GetRuntimeMode();
  if (mode == 1 || mode == 2) {
    for (Link* link : {&lan1_, &lan2_}) {
      link->ip.Enable(false);
      link->mask.Enable(false);
    }
    const int state = GetRuntimeState();
    // LED 0 is set to 1 in states 2 and 3 and to 0 in states 4 and 5; another state leaves it as
    // it was.
    if (state == 2 || state == 3) kov_EnableLEDs(0, 1);
    if (state == 4 || state == 5) kov_EnableLEDs(0, 0);
    kov_EnableLEDs(1, IsPartnerConnected() ? 1 : 0);
    kov_EnableLEDs(2, IsAliveLinkUp() ? 1 : 0);
  }
  // The edits are rewritten only while the flag is raised, so an ordinary tick leaves half-typed
  // text alone. Clearing it afterwards stops the next tick from loading again.
  if (GetLanChangedFlag() != 0) {
    ShowLanSettings();
    SetLanChangedFlag(0);
  }
}

uint32_t RedundancyPage::EditValue(int id) {
  LayoutWindow* edit = FindRoot().FindControl(id);
  // INADDR_NONE therefore means either a missing control or text that inet_addr refuses.
  if (edit == nullptr) return INADDR_NONE;
  return inet_addr(static_cast<Window*>(edit)->GetText().substr(0, 15).c_str());
}

bool RedundancyPage::OnCommand(int id, int code) {
  if (id >= kFirstEdit && id <= kLastEdit) {
    Edit* edit = static_cast<Edit*>(static_cast<Window*>(FindRoot().FindControl(id)));
    if (edit == nullptr) return true;
    if (code == kEditSetFocus) edit->SelectAll();
    if (code == kEditKillFocus) edit->SetText(NormalisedAddressText(edit->GetText()));
    return true;
  }
  if (code != kButtonClicked) return false;
  if (id == kSetButton) {
    // The settings store takes the first link's address and mask.
    StoreLanSettings(EditValue(2301), EditValue(2302));
    EditValue(2303);
    EditValue(2304);
    return true;
  }
  if (id == kSwitchButton) {
    SwitchToPassiveOnRequest();
    return true;
  }
  return false;
}

void RedundancyPage::OnOK() {
  static const int order[][2] = {{2301, 2302}, {2302, 2303}, {2303, 2304}, {2304, kSetButton}, {kSetButton, 2301}};
  LayoutItem& root = FindRoot();
  for (const auto& step : order) {
    Window* from = static_cast<Window*>(root.FindControl(step[0]));
    if (from == nullptr || !from->HasFocus()) continue;
    if (Window* to = static_cast<Window*>(root.FindControl(step[1]))) to->SetFocus();
    // Stopping after one move is essential: the next pair starts at the control that has just
    // received the focus, so going on would pass it along the whole ring.
    return;
  }
}

}  // namespace velmora
