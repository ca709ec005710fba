#include <FL/Fl.H>
#include <FL/Fl_Input.H>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "dialog/controls.h"
#include "dialog/dialog.h"
#include "dialog/dialog_app.h"
#include "dialog/message_box.h"
#include "dialog/tray.h"
#include "missing_tool.h"
#include "xvfb_session.h"

namespace velmora::dialog {
namespace {

class DialogLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::SharedXvfb() == nullptr || !InitDialogs()) SKIP_FOR_MISSING_TOOL() << "no X server can be started";
  }
  // Handles events until the condition holds (10 s at most).
  template <typename Condition>
  bool PumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      PumpEvents(0.05);
    }
    return true;
  }
};

// A page that records what reaches it.
class RecordingPage : public Page {
 public:
  bool OnCommand(int id, int code) override {
    if (id == 2301) {
      commands.push_back(code);
      return true;
    }
    return false;
  }
  void OnTimer(int id) override { ticks.push_back(id); }
  void OnOK() override { ++oks; }
  std::vector<int> commands;
  std::vector<int> ticks;
  int oks = 0;
};

class RecordingDialog : public Dialog {
 public:
  intptr_t OnMessage(uint32_t message, uint64_t, int64_t lparam) override {
    messages.push_back({message, lparam});
    return 0;
  }
  bool OnCommand(int id, int code) override {
    dialog_commands.push_back({id, code});
    return true;
  }
  std::vector<std::pair<uint32_t, int64_t>> messages;
  std::vector<std::pair<int, int>> dialog_commands;
};

TEST_F(DialogLayerTest, ChildPositionsAreInTheirParentsClientArea) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 300, 200));
  RecordingPage page;
  ASSERT_TRUE(page.Create(103, &dialog));
  EXPECT_FALSE(page.IsVisible()) << "pages start hidden";
  Button group;
  ASSERT_TRUE(group.Create("LAN 1", kGroupBox, {0, 0, 10, 10}, &page, 2202));
  Edit edit;
  ASSERT_TRUE(edit.Create(kEditBorder, {0, 0, 150, 22}, &group, 2301));

  page.Move({20, 30, 220, 180});
  group.Move({5, 6, 180, 100});
  edit.Move({14, 26, 164, 48});
  EXPECT_EQ(edit.GetParent(), &group);
  EXPECT_EQ(group.ChildById(2301), &edit);
  EXPECT_EQ(edit.ClientRect(), (LayoutRect{0, 0, 150, 22}));
  EXPECT_EQ(edit.widget()->x(), 20 + 5 + 14) << "FLTK counts from the top-level window";
  const LayoutRect screen = edit.ScreenRect();
  const LayoutRect top = dialog.ScreenRect();
  EXPECT_EQ(screen.left - top.left, 39);
  EXPECT_EQ(screen.top - top.top, 30 + 6 + 26);
  page.Move({0, 0, 200, 150});
  EXPECT_EQ(edit.widget()->x(), 5 + 14) << "children move with their parent";
}

TEST_F(DialogLayerTest, NotificationsClimbFromAGroupBoxToThePage) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 300, 200));
  RecordingPage page;
  ASSERT_TRUE(page.Create(103, &dialog));
  Button group, set;
  ASSERT_TRUE(group.Create("LAN 1", kGroupBox, {0, 0, 200, 100}, &page, 2202));
  ASSERT_TRUE(set.Create("Set", kPushButton, {0, 120, 75, 25}, &page, 2402));
  Edit edit;
  ASSERT_TRUE(edit.Create(kEditBorder, {10, 20, 150, 22}, &group, 2301));
  page.Show(true);
  dialog.Show(true);
  FlushEvents();

  edit.SetFocus();
  set.SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return page.commands.size() >= 2; }));
  EXPECT_EQ(page.commands[0], kEditSetFocus);
  EXPECT_EQ(page.commands[1], kEditKillFocus);
  set.widget()->do_callback();
  ASSERT_EQ(dialog.dialog_commands.size(), 1u) << "the page does not take 2402, so the dialog gets it";
  EXPECT_EQ(dialog.dialog_commands[0], (std::pair<int, int>{2402, kButtonClicked}));
}

TEST_F(DialogLayerTest, TimersAndMessagesPostedFromOtherThreadsArriveOnTheLoop) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 100, 100));
  RecordingPage page;
  ASSERT_TRUE(page.Create(103, &dialog));
  page.SetTimer(2000, 20);
  std::thread poster([&] { Window::Post(&dialog, 1026, 0, 0); });
  poster.join();
  ASSERT_TRUE(PumpUntil([&] { return page.ticks.size() >= 2 && !dialog.messages.empty(); }));
  EXPECT_EQ(page.ticks[0], 2000);
  EXPECT_EQ(dialog.messages[0].first, 1026u);

  // A message for a window that is gone is dropped, even when a new window
  // has taken its place in memory by the time the message is handled.
  auto gone = std::make_unique<RecordingDialog>();
  ASSERT_TRUE(gone->Create("Gone", 10, 10));
  Window::Post(gone.get(), 1025, 0, 0);
  gone.reset();
  auto next = std::make_unique<RecordingDialog>();
  ASSERT_TRUE(next->Create("Next", 10, 10));
  Window::Post(&dialog, 1027, 0, 0);  // handled after the dropped one
  ASSERT_TRUE(PumpUntil([&] { return dialog.messages.size() >= 2; }));
  EXPECT_EQ(dialog.messages[1].first, 1027u);
  EXPECT_TRUE(next->messages.empty());
}

TEST_F(DialogLayerTest, MessageBoxesFollowTheirScript) {
  std::vector<MessageBoxCall> shown;
  SetMessageBoxScript([&](const MessageBoxCall& call) {
    shown.push_back(call);
    return kIdNo;
  });
  EXPECT_EQ(MessageBox(nullptr, "Continue?", "Retain Warning", kMbYesNo | kMbIconExclamation), kIdNo);
  SetMessageBoxScript({});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Retain Warning");
  EXPECT_EQ(shown[0].type & kMbIconMask, kMbIconExclamation);
}

TEST_F(DialogLayerTest, ListSortsRowsAndKeepsEveryCharacterLiteral) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 300, 200));
  ListControl list;
  ASSERT_TRUE(list.Create(0, {0, 0, 200, 100}, &dialog, 3001));
  list.InsertColumn(0, "Driver", 100);
  list.InsertColumn(1, "Version", -1);
  for (const char* name : {"Tolm.dll", "@b.dll", "Brask.dll"}) {
    const int row = list.InsertItem(name);
    list.SetItemText(row, 1, std::string("v-") + name);
  }
  ASSERT_EQ(list.ItemCount(), 3);
  EXPECT_EQ(list.ItemText(0, 0), "@b.dll");
  EXPECT_EQ(list.ItemText(1, 0), "Brask.dll");
  EXPECT_EQ(list.ItemText(2, 1), "v-Tolm.dll");
  EXPECT_EQ(list.headings(), (std::vector<std::string>{"Driver", "Version"}));
}

TEST_F(DialogLayerTest, TrayRecordsEveryChange) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 100, 100));
  TrayRecord idle{kTrayRecordSize, &dialog, 0, 7, 1024, TrayPicture::kIdle, "tip"};
  TrayRecord running = idle;
  running.picture = TrayPicture::kRunning;
  const TrayState before = CurrentTray();
  EXPECT_FALSE(ShellNotifyIcon(TrayOperation::kModify, idle)) << "nothing there yet";
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kAdd, idle));
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kModify, running));
  EXPECT_EQ(CurrentTray().picture, TrayPicture::kRunning);
  EXPECT_EQ(CurrentTray().tip, "tip");
  TrayRecord wrong = idle;
  wrong.size = 88;
  EXPECT_FALSE(ShellNotifyIcon(TrayOperation::kModify, wrong));
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kDelete, running));
  const TrayState after = CurrentTray();
  EXPECT_FALSE(after.present);
  EXPECT_EQ(after.adds - before.adds, 1);
  EXPECT_EQ(after.modifies - before.modifies, 1);
  EXPECT_EQ(after.deletes - before.deletes, 1);
}

}  // namespace
}  // namespace velmora::dialog
