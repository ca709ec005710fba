// The operator window on the real runtime, on an X server of the test's own:
// the pages show the runtime's state, Set stores the port in "Config.bin",
// the retain buttons export and clear while no application runs, and the
// window's messages switch the tray and terminate the runtime in order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dialog/dialog_app.h"
#include "dialog/message_box.h"
#include "foundation/program_dir.h"
#include "main_dialog.h"
#include "missing_tool.h"
#include "runtime_app.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_main.h"
#include "workbench_client/workbench_client.h"
#include "xvfb_session.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace dialog;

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

class OperatorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::SharedXvfb() == nullptr || !InitDialogs()) SKIP_FOR_MISSING_TOOL() << "no X server can be started";
    char pattern[] = "/tmp/operator-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "registry");
    fs::permissions(dir_ / "registry", fs::perms::owner_all);
    setenv("VELMORA_WINDOW_REGISTRY", (dir_ / "registry").c_str(), 1);
    setenv("VELMORA_CONTROLLER_ROOT", (dir_ / "controller").c_str(), 1);
    ASSERT_TRUE(SetProgramDirectory(dir_.c_str()));
    RuntimeConfig config = DefaultRuntimeConfig();
    config.workbench_port = wbclient::FreePort(SOCK_STREAM);
    std::ofstream(dir_ / "Config.bin", std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);
    SetDiscoveryPort(0);
    SetEventServerPort(0);
    SetMessageBoxScript([this](const MessageBoxCall& call) {
      boxes_.push_back(call);
      return answer_;
    });
  }
  void TearDown() override {
    SetMessageBoxScript({});
    if (dialog_ && !dialog_->ended()) dialog_->OnMessage(kWmTerminateRuntime, 0, 0);
    dialog_.reset();
    ResetProgramDirectory();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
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
    return w != nullptr ? static_cast<Window*>(w)->GetText() : "<none>";
  }
  void Click(int id) { static_cast<Window*>(dialog_->FindControl(id))->RouteCommand(id, kButtonClicked); }
  void Type(int id, const std::string& text) { static_cast<Window*>(dialog_->FindControl(id))->SetText(text); }
  uint16_t StoredPort() {
    std::ifstream in(dir_ / "Config.bin", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 52) return 0;
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[50]) | static_cast<uint8_t>(bytes[51]) << 8);
  }

  fs::path dir_;
  std::unique_ptr<MainDialog> dialog_;
  std::vector<MessageBoxCall> boxes_;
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
  ASSERT_TRUE(PumpUntil([&] { return Text(2110) == "Idle" && Text(2306) == port; })) << Text(2110);
  EXPECT_EQ(Text(2109), "Standard");
  EXPECT_EQ(Text(2111), "No Task");
  EXPECT_EQ(Text(2113), port);
  EXPECT_EQ(CurrentTray().picture, TrayPicture::kIdle);
  EXPECT_TRUE(CurrentTray().present);

  Type(2306, "70000");
  Click(2407);
  EXPECT_EQ(StoredPort(), 65535);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Restart Velmora runtime for changes to take effect.");
  ASSERT_TRUE(PumpUntil([&] { return Text(2306) == "65535"; })) << "the stored value comes back";
  EXPECT_EQ(Text(2113), port) << "the active port changes at the next start";

  Type(2306, "abc");
  Click(2407);
  EXPECT_EQ(StoredPort(), 65535) << "no number stores nothing";
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].text, "Please enter a port number from 1 to 65535.");
}

TEST_F(OperatorDialogTest, RetainButtonsAndTheModuleListWithoutAnApplication) {
  fs::create_directories(dir_ / "VADA" / "IoDll");
  std::ofstream(dir_ / "VADA" / "IoDll" / "NotALibrary.dll") << "text";
  dialog_ = std::make_unique<MainDialog>();
  ASSERT_TRUE(dialog_->Create());
  EXPECT_EQ(dialog_->module().list().ItemCount(), 0) << "a file that is no library is left out";
  EXPECT_EQ(dialog_->module().list().headings(), (std::vector<std::string>{"Driver", "Version"}));

  ASSERT_TRUE(PumpUntil([&] { return Text(2305) == "Retain"; }));
  Type(2305, "Unsaved");
  Click(2405);  // Export
  EXPECT_EQ(Text(2305), "Retain") << "the stored name is the one used";
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Export success.");
  EXPECT_TRUE(fs::exists(dir_ / "Retain.ret"));

  Type(2305, "../outside");
  Click(2403);  // Set
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].text, "Invalid file name.");
  char name[33];
  GetRetainFileBaseName(name, sizeof name);
  EXPECT_STREQ(name, "Retain");

  answer_ = kIdNo;
  Click(2406);  // Clear, answered No
  ASSERT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(boxes_[2].caption, "Retain Warning");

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
  const int modifies = CurrentTray().modifies;
  dialog_->OnMessage(kWmShowRunningIcon, 0, 0);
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
  ASSERT_TRUE(PostWindowMessage(*window, {kWmTrayNotify, 0, kMouseLeftDoubleClick}));
  ASSERT_TRUE(PumpUntil([&] { return dialog_->IsVisible(); }));

  dialog_->OnCancel();  // Escape asks; No keeps everything
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Velmora runtime and task will be terminated.");
  EXPECT_FALSE(dialog_->ended());

  ASSERT_TRUE(PostWindowMessage(*window, {kWmTerminateRuntime, 0, 0}));
  ASSERT_TRUE(PumpUntil([&] { return dialog_->ended(); }));
  EXPECT_EQ(boxes_.size(), 1u) << "terminated without asking";
  EXPECT_FALSE(CurrentTray().present);
}

}  // namespace
}  // namespace velmora
