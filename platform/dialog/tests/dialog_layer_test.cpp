/*
 * Exercises the dialog layer against a real X display: child positions, command routing, timers
 * and posted messages, message boxes, lists, text fitting and the tray. The fixture connects to
 * the display, and the recording page and dialog keep what reaches them so that a test can compare
 * it afterwards. Results that arrive through the event loop are awaited with PumpUntil, because
 * nothing is delivered unless the test pumps events. Message box scripts and the tray icon outlive
 * a single test, so each test that sets one takes it away again.
 */
#include <gtest/gtest.h>
// After the test framework: the X headers under FLTK's drawing define names
// such as None.
#include <FL/Fl.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/controls.h"
#include "dialog/dialog.h"
#include "dialog/dialog_app.h"
#include "dialog/message_box.h"
#include "dialog/tray.h"
#include "missing_tool.h"
#include "window_pixels.h"
#include "xvfb_session.h"

namespace velmora::dialog {
namespace {

class DialogLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is asked for first; InitDialogs runs only when there is one to connect to.
    if (test::SharedXvfb() == nullptr || !InitDialogs()) SKIP_FOR_MISSING_TOOL() << "no X server can be started";
  }
  // Handles events until the condition holds (10 s at most).
  template <typename Condition>
  bool PumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline and before any pumping, so one that already
    // holds returns true without handling events.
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
  // Takes only the commands of control 2301. False for any other id lets the command climb on to
  // the dialog, which the notification test relies on.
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
  // Takes every command that gets this far, so the list shows exactly what the windows below have
  // declined.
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

  // Rectangles are left, top, right, bottom within the parent: the edit's {14, 26, 164, 48} is 150
  // wide and 22 high. Its offsets add up through the page and the group to 20 + 5 + 14 = 39 across
  // and 30 + 6 + 26 = 62 down.
  page.Move({20, 30, 220, 180});
  group.Move({5, 6, 180, 100});
  edit.Move({14, 26, 164, 48});
  EXPECT_EQ(edit.GetParent(), &group);
  EXPECT_EQ(group.ChildById(2301), &edit);
  EXPECT_EQ(edit.ClientRect(), (LayoutRect{0, 0, 150, 22}));
  EXPECT_EQ(edit.widget()->x(), 20 + 5 + 14) << "FLTK counts from the top-level window";
  const LayoutRect screen = edit.ScreenRect();
  // Comparing with the dialog's own screen rectangle keeps the check independent of where the
  // dialog lies on the screen.
  const LayoutRect top = dialog.ScreenRect();
  EXPECT_EQ(screen.left - top.left, 39);
  EXPECT_EQ(screen.top - top.top, 30 + 6 + 26);
  // With the page at the origin only the group's 5 and the edit's 14 remain, although neither of
  // the two was moved again.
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
  // Pages start hidden, so the page is shown as well as the dialog before the focus is moved
  // between its controls.
  page.Show(true);
  dialog.Show(true);
  FlushEvents();

  edit.SetFocus();
  // Moving the focus to the button takes it from the edit, which yields the second notification.
  set.SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return page.commands.size() >= 2; }));
  EXPECT_EQ(page.commands[0], kEditSetFocus);
  EXPECT_EQ(page.commands[1], kEditKillFocus);
  // Runs the button's callback directly, so no mouse events have to be made up. The count of one
  // that follows also proves that the edit's focus commands stopped at the page.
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
  // Once the thread has ended the message is certainly posted, but it is handed over only when
  // this thread pumps.
  poster.join();
  // Two ticks are awaited because one would not show that the timer repeats.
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
  // The later message 1027 has arrived by now, so the empty list means 1025 was dropped and not
  // merely still waiting.
  EXPECT_TRUE(next->messages.empty());
}

TEST_F(DialogLayerTest, MessageBoxesFollowTheirScript) {
  std::vector<MessageBoxCall> shown;
  SetMessageBoxScript([&](const MessageBoxCall& call) {
    shown.push_back(call);
    return kIdNo;
  });
  EXPECT_EQ(MessageBox(nullptr, "Continue?", "Retain Warning", kMbYesNo | kMbIconExclamation), kIdNo);
  // The script holds a reference to the local `shown`, so it must be removed before the test ends;
  // later tests also need real boxes.
  SetMessageBoxScript({});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Retain Warning");
  // The type packs both choices: 0x4 | 0x30 is 0x34, and the icon mask 0xF0 brings back 0x30.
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
    // The text must go to the returned row, since each insertion can land anywhere: Tolm.dll goes
    // to 0, then @b.dll to 0 ahead of it, then Brask.dll to 1 between them. The leading @ matters
    // too, as FLTK's browser reads that character as the start of a format code.
    const int row = list.InsertItem(name);
    list.SetItemText(row, 1, std::string("v-") + name);
  }
  ASSERT_EQ(list.ItemCount(), 3);
  EXPECT_EQ(list.ItemText(0, 0), "@b.dll");
  EXPECT_EQ(list.ItemText(1, 0), "Brask.dll");
  // Tolm.dll was given its second column while it was row 0, so finding it in row 2 shows that a
  // row's cells move together.
  EXPECT_EQ(list.ItemText(2, 1), "v-Tolm.dll");
  EXPECT_EQ(list.headings(), (std::vector<std::string>{"Driver", "Version"}));
}

// A box on the screen, answered by pressing one of its buttons the way a
// click would; the visible buttons' labels are kept.
struct BoxAnswer {
  std::string caption;
  std::string press;
  std::vector<std::string> buttons;
  bool seen = false;
  // Runs as a timer inside the box's own event loop, because MessageBox does not return until it
  // is answered. It looks for a window titled with the caption, notes its visible buttons and
  // presses the wanted one. `press` must match a label exactly, or the box stays open.
  static void Look(void* data) {
    BoxAnswer* answer = static_cast<BoxAnswer*>(data);
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
      if (w->label() == nullptr || answer->caption != w->label()) continue;
      Fl_Button* pressed = nullptr;
      for (int i = 0; i < w->children(); ++i) {
        Fl_Button* button = dynamic_cast<Fl_Button*>(w->child(i));
        if (button == nullptr || !button->visible() || button->label() == nullptr) continue;
        answer->buttons.push_back(button->label());
        if (answer->press == button->label()) pressed = button;
      }
      answer->seen = true;
      if (pressed != nullptr) pressed->do_callback();
      return;
    }
    // A timeout fires once, so it is set again until the box appears; after the box has been found
    // the early return ends the polling.
    Fl::repeat_timeout(0.02, &Look, data);
  }
};

TEST_F(DialogLayerTest, MessageBoxesSayOkOrYesAndNo) {
  BoxAnswer ok{"Retain Import", "OK", {}};
  // Set before the call, since MessageBox blocks this thread until the timer answers it.
  Fl::add_timeout(0.02, &BoxAnswer::Look, &ok);
  EXPECT_EQ(MessageBox(nullptr, "Import success.", "Retain Import", kMbOk | kMbIconInformation), kIdBoxOk);
  ASSERT_TRUE(ok.seen);
  EXPECT_EQ(ok.buttons, std::vector<std::string>{"OK"});

  BoxAnswer yes{"Terminate", "Yes", {}};
  Fl::add_timeout(0.02, &BoxAnswer::Look, &yes);
  EXPECT_EQ(MessageBox(nullptr, "Velmora runtime and task will be terminated.", "Terminate", kMbYesNo | kMbIconExclamation),
            kIdYes);
  ASSERT_TRUE(yes.seen);
  // Sorted because the order in which the box holds its buttons is not what is tested.
  std::sort(yes.buttons.begin(), yes.buttons.end());
  EXPECT_EQ(yes.buttons, (std::vector<std::string>{"No", "Yes"}));
}

TEST_F(DialogLayerTest, StaticTextIsShownWholeInSmallerTypeWhereItsSizeIsTooLarge) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 300, 200));
  struct Case {
    const char* text;
    int width;
  };
  // The widths are chosen to meet texts of different lengths, a very narrow label and an empty
  // text.
  const Case cases[] = {{"Target File Name:", 100}, {".ret", 25}, {"Mode:", 120}, {"", 10}};
  for (const Case& c : cases) {
    StaticText label;
    ASSERT_TRUE(label.Create(c.text, kStaticRight, {0, 0, c.width, 17}, &dialog, 2118));
    label.SetFont(kArialFontPoints);
    const int drawn = label.DrawnFontPixels();
    EXPECT_LE(drawn, label.FontPixels()) << c.text;
    // fl_width and fl_height measure in the current font, so the drawn size is selected first.
    fl_font(label.widget()->labelfont(), drawn);
    EXPECT_LE(fl_width(c.text), c.width) << c.text << " at " << drawn << " pixels";
    EXPECT_LE(fl_height(), 17) << c.text;
    // Measured again at the full size: how wide a text comes out depends on the installed font, so
    // the test decides here whether the label had any reason to shrink it.
    fl_font(label.widget()->labelfont(), label.FontPixels());
    if (fl_width(c.text) <= c.width) {
      EXPECT_EQ(drawn, label.FontPixels()) << "a text that fits keeps its size: " << c.text;
    }
  }
}

TEST_F(DialogLayerTest, AListsHeadingStaysWhileItsRowsScroll) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 300, 200));
  ListControl list;
  ASSERT_TRUE(list.Create(0, {10, 10, 210, 110}, &dialog, 3001));
  list.InsertColumn(0, "Driver", 100);
  list.InsertColumn(1, "Version", -1);
  // Numbers from 100 to 139 all have three digits, so sorting by text leaves the rows in numeric
  // order.
  for (int i = 0; i < 40; ++i) list.SetItemText(list.InsertItem("lib" + std::to_string(100 + i) + ".dll"), 1, "1.0");
  dialog.Show(true);
  FlushEvents();
  const Fl_Group* widget = list.widget()->as_group();
  ASSERT_NE(widget, nullptr);
  // The list's widget is a group of exactly two children, the heading first and the browser of
  // rows second; the casts and indexes below depend on that order.
  ASSERT_EQ(widget->children(), 2);
  const Fl_Widget* heading = widget->child(0);
  Fl_Browser* rows = static_cast<Fl_Browser*>(widget->child(1));
  EXPECT_EQ(rows->size(), 40) << "the heading is no row";
  rows->bottomline(rows->size());
  // The browser takes its new top line when it is drawn.
  EXPECT_TRUE(PumpUntil([&] { return rows->topline() > 1; })) << "the rows scrolled";
  EXPECT_EQ(heading->y(), list.widget()->y()) << "the heading stays on top";
  EXPECT_TRUE(heading->visible());
  EXPECT_EQ(rows->y(), heading->y() + heading->h()) << "the rows begin under it";
  // Heading and rows together fill the list's height, with the rows ending at its bottom edge.
  EXPECT_EQ(rows->y() + rows->h(), list.widget()->y() + list.widget()->h());
}

TEST_F(DialogLayerTest, LogLinesWrapAtTheEditsWidth) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 300, 200));
  Edit log, name;
  ASSERT_TRUE(log.Create(kEditBorder | kEditVScroll | kEditMultiLine | kEditAutoVScroll, {0, 0, 100, 80}, &dialog, 1001));
  ASSERT_TRUE(name.Create(kEditBorder | kEditAutoScroll, {0, 90, 100, 22}, &dialog, 2305));
  EXPECT_NE(static_cast<Fl_Input*>(log.widget())->wrap(), 0);
  EXPECT_EQ(static_cast<Fl_Input*>(name.widget())->wrap(), 0) << "a one-line edit scrolls across instead";
  // No font was set on the edit, so this is the size it gets from Create.
  EXPECT_EQ(static_cast<Fl_Input*>(log.widget())->textsize(), SystemFontPixels());
}

TEST_F(DialogLayerTest, TheTrayIsAWindowOfItsOwnThatStaysWhileItsOwnerIsHidden) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 100, 100));
  // The first field must hold the record's expected size; TrayRecordsEveryChange shows a record
  // with another size being refused.
  TrayRecord idle{kTrayRecordSize, &dialog, 0, 7, 1024, TrayPicture::kIdle, "tip"};
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kAdd, idle));
  dialog.Show(false);
  FlushEvents();
  const TrayState tray = CurrentTray();
  EXPECT_TRUE(tray.shown);
  EXPECT_FALSE(dialog.IsVisible());
  // Adding 48, half of 96, rounds the scaled size to the nearest pixel: a size of 16 at 100 dpi
  // would give 1648 / 96 = 17, where plain division gives 16.
  const int size = (kTrayIconSizeAt96 * CurrentScreenDpi().y + 48) / 96;
  EXPECT_EQ(tray.screen_rect.Width(), size);
  EXPECT_GE(tray.screen_rect.left, 0);
  EXPECT_LE(tray.screen_rect.right, Fl::w()) << "on the screen";
  EXPECT_LE(tray.screen_rect.bottom, Fl::h());

  // Six grey bars, each with a gap before the next.
  Fl_Window* window = nullptr;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    if (w->label() != nullptr && std::string(w->label()) == kTrayWindowTitle) window = w;
  }
  ASSERT_NE(window, nullptr);
  test::WindowPixels pixels;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int bars = 0;
  // The window may not be fully drawn at the first capture, so it is captured anew until the count
  // is right or ten seconds have passed.
  while (bars != kTrayBars && std::chrono::steady_clock::now() < deadline) {
    PumpEvents(0.02);
    pixels = test::CaptureWindow(window);
    bars = 0;
    bool in_bar = false;
    for (int x = 0; x < pixels.width; ++x) {
      const bool grey = pixels.At(x, pixels.height - 2) == 0x808080;
      // Counts a bar only where grey begins, so a bar several pixels wide counts once: grey, grey,
      // gap, grey makes two.
      bars += grey && !in_bar;
      in_bar = grey;
    }
  }
  EXPECT_EQ(bars, kTrayBars);
  // The tray is shared by the whole program; an icon left here would break a later test that
  // expects none.
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kDelete, idle));
  EXPECT_FALSE(CurrentTray().shown);
}

TEST_F(DialogLayerTest, TrayRecordsEveryChange) {
  RecordingDialog dialog;
  ASSERT_TRUE(dialog.Create("Probe", 100, 100));
  TrayRecord idle{kTrayRecordSize, &dialog, 0, 7, 1024, TrayPicture::kIdle, "tip"};
  TrayRecord running = idle;
  running.picture = TrayPicture::kRunning;
  // The counters run on across tests, so only their differences from this point are compared.
  const TrayState before = CurrentTray();
  EXPECT_FALSE(ShellNotifyIcon(TrayOperation::kModify, idle)) << "nothing there yet";
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kAdd, idle));
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kModify, running));
  EXPECT_EQ(CurrentTray().picture, TrayPicture::kRunning);
  EXPECT_EQ(CurrentTray().tip, "tip");
  TrayRecord wrong = idle;
  wrong.size = 88;
  // Neither this refusal nor the earlier modify without an icon is counted: three attempts raise
  // `modifies` by one.
  EXPECT_FALSE(ShellNotifyIcon(TrayOperation::kModify, wrong));
  // Deletes with the running record although the idle one was added; they differ only in their
  // picture, which therefore plays no part in finding the icon.
  ASSERT_TRUE(ShellNotifyIcon(TrayOperation::kDelete, running));
  const TrayState after = CurrentTray();
  EXPECT_FALSE(after.present);
  EXPECT_EQ(after.adds - before.adds, 1);
  EXPECT_EQ(after.modifies - before.modifies, 1);
  EXPECT_EQ(after.deletes - before.deletes, 1);
}

}  // namespace
}  // namespace velmora::dialog
