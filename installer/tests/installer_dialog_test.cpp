// The installer's window on an X server of the test's own: Install clicked
// with xdotool as the operator would, the log as the window shows it, and
// Close pressed during a run.
#include <FL/Fl.H>
#include <FL/Fl_Widget.H>

#include <chrono>
#include <thread>

#include "dialog/dialog_app.h"
#include "installer_dlg.h"
#include "installer_fixture.h"
#include "missing_tool.h"
#include "xvfb_session.h"
// Last: the X headers under FLTK's drawing define names such as None.
#include <FL/Fl_Input.H>
#include <FL/fl_draw.H>

namespace velmora::installer::test {
namespace {

using namespace dialog;

class InstallerDialogTest : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before going on without a controller.
    if (IsSkipped() || HasFatalFailure()) return;
    if (velmora::test::SharedXvfb() == nullptr || !InitDialogs()) SKIP_FOR_MISSING_TOOL() << "no X server can be started";
    SmallPackage("TQ2");
    WriteRegistry(L"TQ2", TypicalStartup());
    // Scripted answers replace the message boxes, so no test waits for an operator. Without an
    // on_box_ of its own a test answers No, which leaves the controller without a reboot.
    SetMessageBoxScript([this](const MessageBoxCall& call) {
      boxes_.push_back(call);
      return on_box_ ? on_box_(call) : kIdNo;
    });
  }
  void TearDown() override {
    SetMessageBoxScript({});
    // The worker's texts and boxes are handled on this thread, so events are pumped until the run
    // ends. Only then is the dialog destroyed, and after it the folder the run works in.
    if (dialog_ && dialog_->busy()) PumpUntil([&] { return !dialog_->busy(); });
    dialog_.reset();
    InstallerFixture::TearDown();
  }
  // Runs the window's events on the calling thread until the condition holds, checking it before
  // the first wait. After 60 seconds it gives up and returns false.
  template <typename Condition>
  bool PumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      PumpEvents(0.05);
    }
    return true;
  }
  // The assertions return from Open alone, so callers check HasFatalFailure afterwards. A second
  // call replaces the earlier dialog.
  void Open() {
    dialog_ = std::make_unique<InstallerDlg>(host_);
    ASSERT_TRUE(dialog_->Create());
    dialog_->widget()->show();
    PumpUntil([&] { return dialog_->IsVisible(); });
  }

  std::unique_ptr<InstallerDlg> dialog_;
  std::function<int(const MessageBoxCall&)> on_box_;
};

TEST_F(InstallerDialogTest, InstallClickedShowsTheRunInTheLogAndRebootsOnYes) {
  if (!OnPath("xdotool")) SKIP_FOR_MISSING_TOOL() << "no xdotool";
  Open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(dialog_->log(), L"Click install to start.\r\n===================\r\n");
  EXPECT_EQ(dialog_->control(IDC_LOG).GetText(), "Click install to start.\n===================\n");

  // The button's middle, in the window's coordinates.
  const Fl_Widget* button = dialog_->control(IDC_INSTALL).widget();
  const int x = button->x() + button->w() / 2, y = button->y() + button->h() / 2;
  on_box_ = [](const MessageBoxCall&) { return kIdYes; };
  // xdotool waits for the window to be visible while this thread must keep pumping the events that
  // show it, so the click needs a thread of its own. The timeout of 30 seconds bounds the join
  // below.
  std::thread click([&] {
    const std::string command = "timeout 30 xdotool search --sync --onlyvisible --name '^Velmora Installer$' "
                                "mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y) +
                                " click 1 >/dev/null 2>&1";
    std::system(command.c_str());
  });
  // The dialog is also idle before the click arrives, so busy() alone would end the wait at once;
  // a recorded box proves that the run took place.
  const bool finished = PumpUntil([&] { return !boxes_.empty() && !dialog_->busy(); });
  // The join comes before the assertion, because a failing one returns, and destroying a thread
  // that is still joinable terminates the program.
  click.join();
  ASSERT_TRUE(finished) << reg::ToUtf8(dialog_->log());

  EXPECT_EQ(dialog_->log(),
            L"Start installing...\r\nExecuting Runtime: No\r\nKOV Type: TQ2, OK\r\nInstall: OK\r\n"
            L"Remove auto-execution: OK\r\nSet auto-execution: OK\r\n===================\r\nFinish\r\n");
  EXPECT_EQ(dialog_->control(IDC_LOG).GetText(),
            "Start installing...\nExecuting Runtime: No\nKOV Type: TQ2, OK\nInstall: OK\n"
            "Remove auto-execution: OK\nSet auto-execution: OK\n===================\nFinish\n");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Reboot KOV?");
  EXPECT_EQ(Calls(), "Reboot\n");
  EXPECT_EQ(ReadFile(Installed() / "Velmora.exe"), "runtime");
  EXPECT_EQ(SavedStartup().at(2), Terminated(kNewEntry));
  // The end of a run closes the window only if Close was asked for during it.
  EXPECT_FALSE(dialog_->ended());
}

TEST_F(InstallerDialogTest, CloseAndInstallDuringARunWaitForItsEnd) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  // While the reboot question is open the run goes on: Install, Close,
  // Escape and Enter all wait.
  on_box_ = [this](const MessageBoxCall&) {
    EXPECT_TRUE(dialog_->busy());
    dialog_->RouteCommand(IDC_INSTALL, kButtonClicked);
    dialog_->RouteCommand(IDC_CLOSE, kButtonClicked);
    dialog_->OnCancel();
    dialog_->OnOK();
    EXPECT_FALSE(dialog_->ended());
    return kIdNo;
  };
  // The command is routed directly, so this test needs no xdotool.
  dialog_->RouteCommand(IDC_INSTALL, kButtonClicked);
  ASSERT_TRUE(PumpUntil([&] { return dialog_->ended(); })) << reg::ToUtf8(dialog_->log());
  EXPECT_FALSE(dialog_->busy());
  EXPECT_EQ(boxes_.size(), 1u) << "one run only";
  // The first and the last occurrence being the same means the text appears once: the second
  // Install was dropped, not queued.
  EXPECT_EQ(dialog_->log().find(L"Start installing"), dialog_->log().rfind(L"Start installing"));
  EXPECT_TRUE(dialog_->log().ends_with(L"Finish\r\n"));
  EXPECT_EQ(Calls(), "") << "answered No";

  // Without a run, Close ends the window at once.
  Open();
  ASSERT_FALSE(HasFatalFailure());
  dialog_->RouteCommand(IDC_CLOSE, kButtonClicked);
  EXPECT_TRUE(dialog_->ended());
}

TEST_F(InstallerDialogTest, TheLogWrapsItsLinesAndEverythingFitsAt96And144Dpi) {
  const ScreenDpi screen = CurrentScreenDpi();
  int width_at_96 = 0;
  for (const int dpi : {96, 144}) {
    SCOPED_TRACE(std::to_string(dpi) + " DPI");
    // The resolution is set before Open, so that the window is laid out for it.
    SetCurrentScreenDpi({dpi, dpi});
    Open();
    ASSERT_FALSE(HasFatalFailure());
    const Fl_Widget* window = dialog_->widget();
    if (dpi == 96) width_at_96 = window->w();
    if (dpi == 144) {
      // 144 / 96 is 3 / 2; the three pixels allow for rounding.
      EXPECT_NEAR(window->w(), width_at_96 * 3 / 2, 3);
    }
    const Fl_Input* log = static_cast<const Fl_Input*>(dialog_->control(IDC_LOG).widget());
    EXPECT_NE(log->wrap(), 0) << "a line longer than the log goes on in the next";
    // A point is 1/72 inch, and adding 36 rounds to the nearest pixel: 8 points give 804 / 72 = 11
    // at 96 DPI and 1188 / 72 = 16 at 144.
    EXPECT_EQ(log->textsize(), (8 * dpi + 36) / 72) << "the dialog's 8 points, scaled";
    // The width is 225 pixels at 96 DPI; at 144 the exact 337.5 rounds up to 338.
    EXPECT_EQ(log->w(), (225 * dpi + 48) / 96);
    // The lines of a run fit the log whole: the separator is one word that
    // wrapping cannot break, and a cut one looks like a fault.
    fl_font(log->textfont(), log->textsize());
    for (const char* line : {"===================", "Remove auto-execution: None", "Set auto-execution: OK"}) {
      EXPECT_LE(fl_width(line), log->w() - Fl::box_dw(log->box()) - 6) << line;
    }
    for (int id : {IDC_LOG, IDC_INSTALL, IDC_CLOSE}) {
      const Fl_Widget* w = dialog_->control(id).widget();
      EXPECT_TRUE(w->x() >= 0 && w->y() >= 0 && w->x() + w->w() <= window->w() && w->y() + w->h() <= window->h())
          << id << " inside the window";
      if (id == IDC_LOG) continue;
      // fl_width measures in the font set last, so each button's own label font is selected first.
      fl_font(w->labelfont(), w->labelsize());
      EXPECT_LE(fl_width(w->label()) + 4, w->w()) << w->label();
    }
    dialog_->RouteCommand(IDC_CLOSE, kButtonClicked);
    EXPECT_TRUE(dialog_->ended());
    dialog_.reset();
  }
  SetCurrentScreenDpi(screen);
}

}  // namespace
}  // namespace velmora::installer::test
