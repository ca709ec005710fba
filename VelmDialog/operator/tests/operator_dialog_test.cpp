// The operator window on the real runtime, on an X server of the test's own:
// the pages show the runtime's state, Set stores the port in "Config.bin",
// the retain buttons export and clear while no application runs, and the
// window's messages switch the tray and terminate the runtime in order. The
// pages are laid out for a 96-DPI and a 144-DPI screen and read back: every
// text whole, every control inside its page, the tab's frame whole, and the
// tray on the screen while the window is hidden.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dialog/dialog_app.h"
#include "dialog/message_box.h"
#include "foundation/program_dir.h"
#include "kovsdk/kovsim_program_dir.h"
#include "main_dialog.h"
#include "missing_tool.h"
#include "runtime_app.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_main.h"
#include "window_pixels.h"
#include "workbench_client/workbench_client.h"
#include "xvfb_session.h"
// Last: the X headers under FLTK's drawing define names such as None and
// Status.
#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace dialog;

// The cases fix the conversion's edges: "123456" is cut to five characters and gives 12345,
// "70000" is held at 65535, and "  42x" skips the blanks and stops at the letter. "-5" also ends
// at 65535, and text without a number gives 0.
TEST(GeneralPageTextTest, PortTextsAndStateTexts) {
  struct Case {
    const char* text;
    uint16_t port;
  };
  const Case cases[] = {
      {"1100", 1100}, {"70000", 65535}, {"123456", 12345}, {"  42x", 42}, {"-5", 65535},
      {"", 0},        {"abc", 0},       {"0", 0},          {"+8", 8},     {"65535", 65535},
  };
  for (const Case& c : cases) EXPECT_EQ(PortFromEditText(c.text), c.port) << '"' << c.text << '"';
  EXPECT_STREQ(RuntimeStateText(1), "Running");
  EXPECT_STREQ(RuntimeStateText(4), "Idle - Passive");
  EXPECT_STREQ(RuntimeModeText(2), "Redundancy - Backup KOV");
}

TEST(RuntimeAppTest, TheShortcutReplacesOnlyTheFileNamesExtension) {
  EXPECT_EQ(ShortcutBeside("/opt/velmora/Velmora.exe"), "/opt/velmora/Velmora.lnk");
  EXPECT_EQ(ShortcutBeside("/opt/v1.2/Velmora"), "/opt/v1.2/Velmora.lnk") << "not \"/opt/v1.lnk\"";
  EXPECT_EQ(ShortcutBeside("/opt/a.b/Velmora.x.exe"), "/opt/a.b/Velmora.x.lnk");
}

// Gives each test a temporary program directory with its own registry and configuration, and a
// scripted user in place of real message boxes. A test creates the dialog itself, so it can place
// files in the directory first.
class OperatorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the X server must be up before the dialogs are initialised. Leaving here
    // keeps dir_ empty and dialog_ null, which TearDown allows for.
    if (test::SharedXvfb() == nullptr || !InitDialogs()) SKIP_FOR_MISSING_TOOL() << "no X server can be started";
    char pattern[] = "/tmp/operator-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "registry");
    fs::permissions(dir_ / "registry", fs::perms::owner_all);
    // Both variables and the program directory are set before a test creates its dialog, which
    // keeps the test's files under dir_.
    setenv("VELMORA_WINDOW_REGISTRY", (dir_ / "registry").c_str(), 1);
    setenv("VELMORA_CONTROLLER_ROOT", (dir_ / "controller").c_str(), 1);
    ASSERT_TRUE(SetProgramDirectory(dir_.c_str()));
    RuntimeConfig config = DefaultRuntimeConfig();
    // A free port avoids a clash with another runtime on the same machine.
    config.workbench_port = wbclient::FreePort(SOCK_STREAM);
    std::ofstream(dir_ / "Config.bin", std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);
    SetDiscoveryPort(0);
    SetEventServerPort(0);
    // Records each box and answers it at once. The answer is read at the time of the call, so a
    // test can change answer_ between clicks.
    SetMessageBoxScript([this](const MessageBoxCall& call) {
      boxes_.push_back(call);
      return answer_;
    });
  }
  void TearDown() override {
    // The script holds a pointer to this fixture and must not outlive it.
    SetMessageBoxScript({});
    // A test that stopped early may leave the runtime going. It is ended before the dialog is
    // destroyed and before its directory is removed.
    if (dialog_ && !dialog_->ended()) dialog_->OnMessage(kWmTerminateRuntime, 0, 0);
    dialog_.reset();
    ResetProgramDirectory();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Waits up to 20 seconds while handling window events on this thread. The condition is tested
  // first, so one that already holds returns true without pumping.
  template <typename Condition>
  bool PumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      PumpEvents(0.05);
    }
    return true;
  }
  std::string Text(int id) {
    LayoutWindow* w = dialog_->FindControl(id);
    // The marker tells a missing control from one whose text is empty.
    return w != nullptr ? static_cast<Window*>(w)->GetText() : "<none>";
  }
  // Delivers the click as a command, without a mouse event. The id must belong to an existing
  // control, since the result of the lookup is used directly.
  void Click(int id) { static_cast<Window*>(dialog_->FindControl(id))->RouteCommand(id, kButtonClicked); }
  void Type(int id, const std::string& text) { static_cast<Window*>(dialog_->FindControl(id))->SetText(text); }
  uint16_t StoredPort() {
    std::ifstream in(dir_ / "Config.bin", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 52) return 0;
    // The port is at bytes 50 and 51, low byte first: 1100 (0x044C) is stored as 4C 04. The casts
    // to uint8_t stop a byte of 0x80 or more from being sign-extended. A file too short to hold
    // both bytes gives 0.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[50]) | static_cast<uint8_t>(bytes[51]) << 8);
  }

  fs::path dir_;
  std::unique_ptr<MainDialog> dialog_;
  std::vector<MessageBoxCall> boxes_;
  // No is the default, so a question is declined unless a test says otherwise.
  int answer_ = kIdNo;
};

TEST_F(OperatorDialogTest, TheGeneralPageShowsTheRuntimeAndStoresAPort) {
  dialog_ = std::make_unique<MainDialog>();
  ASSERT_TRUE(dialog_->Create());
  dialog_->Show(true);
  EXPECT_EQ(dialog_->GetText(), "Velmora 2.2.0");
  EXPECT_TRUE(dialog_->general().IsVisible());
  EXPECT_FALSE(dialog_->retain().IsVisible());
  EXPECT_EQ(dialog_->tab().ItemCount(), 3);
  EXPECT_EQ(dialog_->tab().ItemLabel(2), "Module Info");

  const std::string port = std::to_string(GetActiveWorkbenchPort());
  // The page's texts are waited for rather than read at once, as they may arrive with a later
  // refresh. The port is taken from the runtime, because SetUp picks a different one each time.
  ASSERT_TRUE(PumpUntil([&] { return Text(2110) == "Idle" && Text(2306) == port; })) << Text(2110);
  EXPECT_EQ(Text(2109), "Standard");
  EXPECT_EQ(Text(2111), "No Task");
  EXPECT_EQ(Text(2113), port);
  EXPECT_EQ(CurrentTray().picture, TrayPicture::kIdle);
  EXPECT_TRUE(CurrentTray().present);

  // The number is above the range, so 65535 is what reaches the file and later the edit.
  Type(2306, "70000");
  Click(2407);
  EXPECT_EQ(StoredPort(), 65535);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Restart Velmora runtime for changes to take effect.");
  ASSERT_TRUE(PumpUntil([&] { return Text(2306) == "65535"; })) << "the stored value comes back";
  EXPECT_EQ(Text(2113), port) << "the active port changes at the next start";

  // This text converts to 0, which is refused: the file keeps the earlier value and a second box
  // explains the range.
  Type(2306, "abc");
  Click(2407);
  EXPECT_EQ(StoredPort(), 65535) << "no number stores nothing";
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].text, "Please enter a port number from 1 to 65535.");
}

TEST_F(OperatorDialogTest, RetainButtonsAndTheModuleListWithoutAnApplication) {
  fs::create_directories(dir_ / "VADA" / "IoDll");
  // The name passes the extension test, but the content cannot be loaded, so this exercises the
  // second filter of the scan.
  std::ofstream(dir_ / "VADA" / "IoDll" / "NotALibrary.dll") << "text";
  dialog_ = std::make_unique<MainDialog>();
  ASSERT_TRUE(dialog_->Create());
  EXPECT_EQ(dialog_->module().list().ItemCount(), 0) << "a file that is no library is left out";
  EXPECT_EQ(dialog_->module().list().headings(), (std::vector<std::string>{"Driver", "Version"}));

  // The stored name reaches the edit through the timer. Typing before that could be undone by the
  // late refresh, and the test would then prove nothing.
  ASSERT_TRUE(PumpUntil([&] { return Text(2305) == "Retain"; }));
  Type(2305, "Unsaved");
  Click(2405);  // Export
  EXPECT_EQ(Text(2305), "Retain") << "the stored name is the one used";
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Export success.");
  EXPECT_TRUE(fs::exists(dir_ / "Retain.ret"));

  // A name that leads out of the program directory must be refused before it is stored; the stored
  // name is read back below to show it is unchanged.
  Type(2305, "../outside");
  Click(2403);  // Set
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].text, "Invalid file name.");
  // Room for the 32 characters the edit accepts and the terminating null.
  char name[33];
  GetRetainFileBaseName(name, sizeof name);
  EXPECT_STREQ(name, "Retain");

  answer_ = kIdNo;
  Click(2406);  // Clear, answered No
  ASSERT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(boxes_[2].caption, "Retain Warning");

  // The export above created this file; without removing it the import would find something to
  // open.
  fs::remove(dir_ / "Retain.ret");
  Click(2404);  // Import of a missing file
  ASSERT_EQ(boxes_.size(), 4u);
  EXPECT_EQ(boxes_[3].text, "Cannot open file.");
  EXPECT_EQ(boxes_[3].caption, "Retain Error");
}

TEST_F(OperatorDialogTest, MessagesSwitchTheTrayShowTheWindowAndTerminate) {
  dialog_ = std::make_unique<MainDialog>();
  ASSERT_TRUE(dialog_->Create());
  dialog_->Show(true);
  // Changes are counted from here, since creating and showing the dialog may already have altered
  // the tray.
  const int modifies = CurrentTray().modifies;
  dialog_->OnMessage(kWmShowRunningIcon, 0, 0);
  // The repeated message finds the running picture already in place and must not touch the tray
  // again.
  dialog_->OnMessage(kWmShowRunningIcon, 0, 0);
  EXPECT_EQ(CurrentTray().modifies - modifies, 1) << "the tray changes once";
  EXPECT_EQ(CurrentTray().picture, TrayPicture::kRunning);

  dialog_->OnOK();  // Enter hides
  EXPECT_FALSE(dialog_->IsVisible());
  EXPECT_EQ(dialog_->OnMessage(kWmTrayNotify, 0, 513), 0) << "a single click does nothing";
  EXPECT_FALSE(dialog_->IsVisible());

  // Another process finds the window by its process and title.
  const auto window = FindProcessWindow(getpid(), "Velmora");
  ASSERT_TRUE(window.has_value());
  // Unlike the direct OnMessage calls, a posted message travels through the registry and is
  // handled when events are pumped, hence the wait that follows.
  ASSERT_TRUE(PostWindowMessage(*window, {kWmTrayNotify, 0, kMouseLeftDoubleClick}));
  ASSERT_TRUE(PumpUntil([&] { return dialog_->IsVisible(); }));

  // The scripted answer is No, so the question appears and the dialog goes on.
  dialog_->OnCancel();  // Escape asks; No keeps everything
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Velmora runtime and task will be terminated.");
  EXPECT_FALSE(dialog_->ended());

  // The same ending by message must skip the question, which the unchanged count of one box shows.
  ASSERT_TRUE(PostWindowMessage(*window, {kWmTerminateRuntime, 0, 0}));
  ASSERT_TRUE(PumpUntil([&] { return dialog_->ended(); }));
  EXPECT_EQ(boxes_.size(), 1u) << "terminated without asking";
  EXPECT_FALSE(CurrentTray().present);
}

TEST_F(OperatorDialogTest, ModuleInfoListsTheLibrariesWhateverTheLetterCaseOfTheirExtension) {
  const fs::path io_dll = dir_ / "VADA" / "IoDll";
  fs::create_directories(io_dll);
  // The names mix letter cases on purpose. The last one is copied like the others but is absent
  // from the expected rows.
  for (const char* name : {"zeta01.dll", "Alpha7.dll", "SERIAL9.DLL", "noversion.dll"}) {
    fs::copy_file(fs::path(MODULE_LIBRARIES) / name, io_dll / name);
  }
  // A library under the extension ".dl" is left out by its name alone. The text file below is the
  // opposite case: a fitting name without a library behind it.
  fs::copy_file(fs::path(MODULE_LIBRARIES) / "beta02.dll", io_dll / "beta02.dl");
  std::ofstream(io_dll / "notes.DLL") << "no library";
  dialog_ = std::make_unique<MainDialog>();
  ASSERT_TRUE(dialog_->Create());
  const LayoutList& list = dialog_->module().list();
  std::vector<std::string> rows;
  for (int i = 0; i < list.ItemCount(); ++i) rows.push_back(list.ItemText(i, 0) + " " + list.ItemText(i, 1));
  EXPECT_EQ(rows, (std::vector<std::string>{"Alpha7.dll 2.10.0.1", "SERIAL9.DLL 9.0", "zeta01.dll 1.02"}));
}

// Every widget under `widget`, depth first.
void EachWidget(Fl_Widget* widget, const std::function<void(Fl_Widget*)>& visit) {
  visit(widget);
  // as_group returns null for a widget that is no group, which ends the descent there.
  if (Fl_Group* group = widget->as_group()) {
    for (int i = 0; i < group->children(); ++i) EachWidget(group->child(i), visit);
  }
}

// What is wrong with how a page shows its controls: texts that do not fit,
// controls outside the page, edits whose text is not scaled.
std::vector<std::string> PageDefects(LayoutPage& page) {
  std::vector<std::string> defects;
  const Fl_Widget* area = page.widget();
  EachWidget(page.widget(), [&](Fl_Widget* w) {
    // The page is the measure for the others and is not checked against itself.
    if (w == area) return;
    const std::string name = w->label() != nullptr ? w->label() : "";
    if (w->x() < area->x() || w->y() < area->y() || w->x() + w->w() > area->x() + area->w() ||
        w->y() + w->h() > area->y() + area->h()) {
      defects.push_back("outside its page: \"" + name + "\"");
    }
    if (auto* text = dynamic_cast<StaticText*>(Window::FromWidget(w)); text != nullptr && !name.empty()) {
      // fl_width and fl_height measure in the current font, so the font actually drawn must be
      // selected first.
      fl_font(w->labelfont(), text->DrawnFontPixels());
      if (fl_width(name.c_str()) > w->w() || fl_height() > w->h()) defects.push_back("cut: \"" + name + "\"");
      // Text may be drawn down to 80 percent of its label size. For a size of 14 the limit is 112:
      // 12 pixels (120) pass, 11 pixels (110) are reported.
      if (text->DrawnFontPixels() * 10 < w->labelsize() * 8) defects.push_back("shrunk: \"" + name + "\"");
    }
    if (auto* input = dynamic_cast<Fl_Input_*>(w); input != nullptr && input->textsize() != SystemFontPixels()) {
      defects.push_back("edit text of " + std::to_string(input->textsize()) + " pixels");
    }
  });
  return defects;
}

TEST_F(OperatorDialogTest, ThePagesShowWholeOnA96AndA144DpiScreen) {
  // The resolution is shared by the process, so it is kept here and put back after the loop.
  const ScreenDpi screen = CurrentScreenDpi();
  int width_at_96 = 0;
  // Each pass builds a new dialog after setting the resolution, so the layout is made for that
  // screen. The 96-DPI pass must come first, as its width is the measure for the second.
  for (const int dpi : {96, 144}) {
    SCOPED_TRACE(std::to_string(dpi) + " DPI");
    SetCurrentScreenDpi({dpi, dpi});
    // The font grows with the screen: 14 pixels at 96 DPI, 14 * 144 / 96 = 21 at 144 DPI.
    EXPECT_EQ(SystemFontPixels(), 14 * dpi / 96);
    dialog_ = std::make_unique<MainDialog>();
    ASSERT_TRUE(dialog_->Create());
    dialog_->Show(true);
    FlushEvents();
    if (dpi == 96) width_at_96 = dialog_->widget()->w();
    if (dpi == 144) {
      // The three pixels of tolerance leave room for sizes that are rounded to whole pixels before
      // they add up.
      EXPECT_NEAR(dialog_->widget()->w(), width_at_96 * 3 / 2, 3) << "the window grows with the screen";
    }

    LayoutPage* pages[] = {&dialog_->general(), &dialog_->retain(), &dialog_->module()};
    for (int i = 0; i < 3; ++i) {
      dialog_->tab().SetCurSel(i);
      dialog_->tab().SelectPage();
      // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
      // defects found.
      EXPECT_EQ(PageDefects(*pages[i]), std::vector<std::string>{}) << dialog_->tab().ItemLabel(i);
    }

    // The tab's frame: its left and top edges stand out from the page's
    // background beside them (the top edge right of the tabs).
    dialog_->tab().SetCurSel(1);
    dialog_->tab().SelectPage();
    const Fl_Widget* tab = dialog_->tab().widget();
    const Fl_Widget* page = dialog_->retain().widget();
    // The left edge is probed halfway down the page and the top edge near the right end, away from
    // the corners and the tabs.
    const int middle_y = page->y() + page->h() / 2, right_x = tab->x() + tab->w() - 10;
    test::WindowPixels pixels;
    uint32_t background = 0;
    // Read once the window has been drawn: the page's background is the tab's.
    PumpUntil([&] {
      // Each round captures the window anew. It counts as drawn when the page's colour matches the
      // window's at (4, 4) and is not 0, so a blank capture is not taken for the background.
      pixels = test::CaptureWindow(static_cast<Fl_Window*>(dialog_->widget()));
      background = pixels.At(page->x() + 4, middle_y);
      return !pixels.Empty() && background == pixels.At(4, 4) && background != 0;
    });
    EXPECT_NE(pixels.At(tab->x(), middle_y), background) << "the left edge";
    // Four pixels inside the page the background must be back, so the contrast found at the edges
    // is a thin frame and not a differently coloured page.
    EXPECT_EQ(pixels.At(page->x() + 4, page->y() + 4), background);
    EXPECT_NE(pixels.At(right_x, page->y()), background) << "the top edge";
    EXPECT_EQ(pixels.At(right_x, page->y() + 4), background);

    // Enter hides the window; the tray stays on the screen.
    dialog_->OnOK();
    FlushEvents();
    EXPECT_FALSE(dialog_->IsVisible());
    const TrayState tray = CurrentTray();
    EXPECT_TRUE(tray.present && tray.shown);
    // The icon is scaled like the font; at 144 DPI it must be one and a half times its size at 96.
    EXPECT_EQ(tray.screen_rect.Width(), kTrayIconSizeAt96 * dpi / 96);
    EXPECT_TRUE(tray.screen_rect.left >= 0 && tray.screen_rect.right <= Fl::w() && tray.screen_rect.top >= 0 &&
                tray.screen_rect.bottom <= Fl::h());

    // The runtime is ended within the pass, so the next dialog does not start while this one's is
    // still active.
    dialog_->OnMessage(kWmTerminateRuntime, 0, 0);
    EXPECT_FALSE(CurrentTray().shown);
    dialog_.reset();
  }
  SetCurrentScreenDpi(screen);
}

}  // namespace
}  // namespace velmora
