#pragma once
// The runtime's main window: the tab with the General, Retain and Module Info
// pages, the buttons Start, Stop and Terminate, and the tray icon that shows
// whether an application runs. It starts the runtime main thread when it
// initialises, and the dialog ends only once the runtime has ended.
//
// Window messages (posted, also from other processes through the window
// registry): 1024 with lParam 515 shows the window, 1025 and 1026 switch the
// tray icon, 1027 terminates without asking, a message box open or not.
//
// Start and Stop run off the window's thread (LifeCycleJob); every road to
// the end waits for that operation before the runtime is terminated, so that
// no start comes after the runtime has closed.
#include "dialog/tray.h"
#include "general_page.h"
#include "life_cycle_job.h"
#include "layout/controls/layout_controls.h"
#include "module_page.h"
#include "redundancy_page.h"
#include "retain_page.h"
#include "window_registry/window_registry.h"

namespace velmora {

// "2.2.0": the first three parts of the program's version.
extern const char kProgramVersionText[];

class MainDialog : public dialog::Dialog, public LayoutItem {
 public:
  MainDialog();
  ~MainDialog() override;

  // Makes the window (which starts the runtime); false without a display.
  bool Create();
  // Runs first on every road to the runtime's end, with the road's name: the
  // terminate message as soon as it arrives, on the endpoint's thread (the
  // window's own thread may be busy, even inside a stop, and see it late),
  // and Terminate answered Yes. The program arms its time limit there; none
  // by default. Set before Create.
  void SetTerminateHook(void (*hook)(const char* road)) { terminate_hook_ = hook; }
  // The display is gone: the runtime ends in order (the application stopped
  // and saved) without touching the window. Runs on the window's thread,
  // from the dialog layer's display-lost handler.
  void EndRuntimeWithoutDisplay();

  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  bool OnCommand(int id, int code) override;
  intptr_t OnMessage(uint32_t message, uint64_t wparam, int64_t lparam) override;

  GeneralPage& general() { return general_; }
  RetainPage& retain() { return retain_; }
  ModulePage& module() { return module_; }
  LayoutTab& tab() { return tab_; }
  dialog::Window& button(int id);

 private:
  void ShowTrayPicture(dialog::TrayRecord* record);
  void RunButton(const char* name, void (*operation)());
  // The runtime's end without the window's part: the time limit, the
  // button's operation, then the runtime main thread.
  void EndRuntime(const char* road);
  void TerminateRuntime(const char* road);

  dialog::TrayRecord running_record_;
  dialog::TrayRecord idle_record_;
  dialog::TrayRecord* current_record_ = nullptr;
  LayoutItem button_row_;
  LayoutTab tab_;
  GeneralPage general_;
  RetainPage retain_;
  RedundancyPage redundancy_;  // built, never created as a window nor shown
  ModulePage module_;
  LayoutButton terminate_, start_, stop_;
  LifeCycleJob job_;
  WindowEndpoint endpoint_;
  void (*terminate_hook_)(const char* road) = nullptr;
};

}  // namespace velmora
