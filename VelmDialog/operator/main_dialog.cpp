/*
 * Ties the window, the tray icon and the runtime's life together. OnInitDialog adds the tray icon,
 * starts the runtime main thread, opens the endpoint for messages from other processes and then
 * builds the pages and buttons. Start and Stop go through RunButton to the job's thread, while
 * tray changes and terminate requests arrive as posted messages in OnMessage. The Terminate button
 * and the terminate message meet in TerminateRuntime; a lost display takes the shorter way through
 * EndRuntime alone.
 */
#include "main_dialog.h"

#include <chrono>
#include <vector>

#include "dialog/message_box.h"
#include "foundation/console_lines.h"
#include "foundation/trace_print.h"
#include "supervisor/runtime_main.h"

namespace velmora {

using namespace dialog;

const char kProgramVersionText[] = "2.2.0";

namespace {

constexpr int kTab = 1501;
constexpr int kTerminateButton = 1202;
constexpr int kStartButton = 1203;
constexpr int kStopButton = 1204;
constexpr char kTerminateMessageRoad[] = "terminate message";

// The application icon: six bars of a bar chart in blue and cyan.
std::vector<unsigned char> ApplicationIcon() {
  constexpr int kSize = 32;
  std::vector<unsigned char> rgb(kSize * kSize * 3, 255);
  static const int heights[6] = {12, 20, 16, 26, 18, 23};
  for (int bar = 0; bar < 6; ++bar) {
    // The bars stand on a common base, row 29, and are 4 pixels wide at a step of 5: bar 0 fills
    // columns 2 to 5 and rows 18 to 29, bar 5 columns 27 to 30. The rest stays white.
    for (int y = kSize - 2 - heights[bar]; y < kSize - 2; ++y) {
      for (int x = 2 + bar * 5; x < 2 + bar * 5 + 4; ++x) {
        unsigned char* p = &rgb[(y * kSize + x) * 3];
        p[0] = 0;
        p[1] = bar % 2 == 0 ? 0 : 200;
        p[2] = bar % 2 == 0 ? 220 : 230;
      }
    }
  }
  return rgb;
}

// The running and idle records differ in their picture only. Window and icon id are the same, so a
// modify with either one changes the single icon added at the start.
TrayRecord MakeTrayRecord(Window* window, TrayPicture picture) {
  TrayRecord record;
  record.window = window;
  record.icon_id = 0;
  record.flags = kTrayFlagMessage | kTrayFlagIcon | kTrayFlagTip;
  record.callback_message = kWmTrayNotify;
  record.picture = picture;
  record.tip = "Double-click to maxmize!";
  return record;
}

}  // namespace

MainDialog::MainDialog() : LayoutItem(static_cast<Window*>(this)) {}

// The endpoint's callback uses this object, so the endpoint is closed before any member is
// destroyed.
MainDialog::~MainDialog() { endpoint_.Close(); }

bool MainDialog::Create() { return Dialog::Create("Velmora", Page::kTemplateWidth, Page::kTemplateHeight); }

Window& MainDialog::button(int id) {
  return id == kStartButton ? static_cast<Window&>(start_)
                            : id == kStopButton ? static_cast<Window&>(stop_) : static_cast<Window&>(terminate_);
}

bool MainDialog::OnInitDialog() {
  static const std::vector<unsigned char> icon = ApplicationIcon();
  SetIcon(icon.data(), 32, 32);

  running_record_ = MakeTrayRecord(this, TrayPicture::kRunning);
  idle_record_ = MakeTrayRecord(this, TrayPicture::kIdle);
  current_record_ = &idle_record_;
  ShellNotifyIcon(TrayOperation::kAdd, idle_record_);

  StartRuntimeMainThread();

  // The window and the endpoint get the same string, cut to 15 characters at most; "Velmora 2.2.0"
  // has 13 and stays whole.
  const std::string title = (std::string("Velmora ") + kProgramVersionText).substr(0, 15);
  SetText(title);
  // Other processes find the window by its process and title.
  endpoint_.Open(title, [this](const WindowMessage& m) {
    // The hook runs here at once and again in EndRuntime when the window's thread handles the
    // posted message, so it must stand a second call with the same road, and calls from two
    // threads.
    if (m.message == kWmTerminateRuntime && terminate_hook_ != nullptr) terminate_hook_(kTerminateMessageRoad);
    Window::Post(this, m.message, m.wparam, m.lparam);
  });

  SetMargins(10, 10, 10, 10).SetSpacing(10).SetAlignment(0x42).SetDirection(kLayoutVertical);
  tab_.Create(0, {0, 0, 100, 100}, this, kTab);
  tab_.SetDirection(kLayoutOverlay).SetSameSize(true);
  AddChild(tab_);

  struct PageEntry {
    LayoutPage& page;
    const char* label;
  };
  for (const PageEntry& entry : {PageEntry{general_, "General"}, PageEntry{retain_, "Retain"},
                                 PageEntry{module_, "Module Info"}}) {
    entry.page.Create(103, this);
    tab_.AddChild(entry.page);
    tab_.AddPage(entry.label, &entry.page);
  }
  tab_.ShowFirstPage();

  button_row_.SetSpacing(5);
  AddChild(button_row_);
  struct ButtonEntry {
    LayoutButton& button;
    const char* text;
    int id;
  };
  for (const ButtonEntry& entry : {ButtonEntry{start_, "Start", kStartButton}, ButtonEntry{stop_, "Stop", kStopButton},
                                   ButtonEntry{terminate_, "Terminate", kTerminateButton}}) {
    entry.button.Create(entry.text, kPushButton, {0, 0, 75, 25}, this, entry.id);
    button_row_.AddChild(entry.button);
  }
  Apply();
  CenterWindow();
  return true;
}

// Only hides the window; the runtime and the timer-driven tray picture go on, and a double click
// on the icon brings the window back.
void MainDialog::OnOK() { Show(false); }

void MainDialog::OnCancel() {
  if (ended()) return;
  const int answer =
      MessageBox(this, "Velmora runtime and task will be terminated.", "Terminate", kMbYesNo | kMbIconExclamation);
  // A terminate request that came meanwhile closed the question and has
  // ended the runtime already.
  if (answer == kIdNo || ended()) return;
  TerminateRuntime("Terminate");
}

bool MainDialog::OnCommand(int id, int code) {
  switch (id) {
    case kStartButton:
      RunButton("Start", &StartStoredApplication);
      return true;
    case kStopButton:
      RunButton("Stop", &StopRunningApplication);
      return true;
    case kTerminateButton:
      OnCancel();
      return true;
    case kTab:
      if (code == kTabSelectionChange) tab_.SelectPage();
      return true;
    default:
      return false;
  }
}

intptr_t MainDialog::OnMessage(uint32_t message, uint64_t, int64_t lparam) {
  switch (message) {
    case kWmTrayNotify:
      if (lparam != kMouseLeftDoubleClick) return 0;
      Show(true);  // shows, raises and activates the window
      return 1;
    case kWmShowIdleIcon:
      ShowTrayPicture(&idle_record_);
      return 0;
    case kWmShowRunningIcon:
      ShowTrayPicture(&running_record_);
      return 0;
    case kWmTerminateRuntime:
      if (ended()) return 0;
      // Nobody may be asked first: an open box returns its answer that does
      // nothing once this has ended the runtime.
      CloseMessageBoxes();
      TerminateRuntime(kTerminateMessageRoad);
      return 0;
    default:
      return 0;
  }
}

void MainDialog::ShowTrayPicture(TrayRecord* record) {
  // The General page posts its icon message on every tick, so without this test the tray would be
  // modified once a second with an unchanged picture.
  if (current_record_ == record) return;
  current_record_ = record;
  ShellNotifyIcon(TrayOperation::kModify, *record);
}

void MainDialog::RunButton(const char* name, void (*operation)()) {
  if (job_.Run(name, operation)) return;
  TracePrint("%s ignored: the %s pressed before has not ended\n", name, job_.running());
}

// The order matters. The hook comes first so that a time limit armed there also covers the wait
// for a slow Start or Stop. The wait comes before the terminate request so that a Start still
// under way cannot finish after it. The wait blocks the calling thread.
void MainDialog::EndRuntime(const char* road) {
  if (terminate_hook_ != nullptr) terminate_hook_(road);
  job_.Wait();
  RequestRuntimeTerminate();
}

// The icon is removed and the dialog ended only after EndRuntime returns, so the icon stays in the
// tray while a pending Stop is waited for.
void MainDialog::TerminateRuntime(const char* road) {
  EndRuntime(road);
  ShellNotifyIcon(TrayOperation::kDelete, *current_record_);
  EndDialog(kIdCancel);
}

void MainDialog::EndRuntimeWithoutDisplay() {
  ConsolePrintf(ConsoleStream::kError,
                "Velmora: the display is gone; the application is stopped in order and the program ends\n");
  // EndRuntime and not TerminateRuntime, which would go on to use the tray icon and the dialog.
  EndRuntime("display lost");
  // The process ends as soon as this returns, without the orderly end's
  // drain: the stop's last lines ("Application stopped") are still queued.
  DrainConsole(std::chrono::milliseconds(250));
}

}  // namespace velmora
