// The installation as the worker runs it, without a window: the package, the
// start-up list, the saved registry and the log, line by line.
#include <functional>

#include "installer_fixture.h"
#include "missing_tool.h"

namespace velmora::installer::test {
namespace {

constexpr wchar_t kSuccessLog[] =
    L"Start installing...\r\n"
    L"Executing Runtime: No\r\n"
    L"KOV Type: TQ2, OK\r\n"
    L"Install: OK\r\n"
    L"Remove auto-execution: OK\r\n"
    L"Set auto-execution: OK\r\n"
    L"===================\r\n"
    L"Finish\r\n";

using InstallationTest = InstallerFixture;

TEST_F(InstallationTest, ABuiltRuntimeInstallsAndTakesTheOldBuildsPlaceInTheStartupList) {
  // The package of a built program directory, as a release would hold it.
  const fs::path program = fs::path(VELMORA_PROGRAM_DIR);
  const fs::path source = dir_ / "release";
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(program)) {
    const fs::path relative = fs::relative(e.path(), program);
    const std::string top = relative.begin()->string();
    if (e.is_symlink() || !e.is_regular_file() || (top != "Velmora.exe" && top != "FB" && top != "VADA")) continue;
    fs::create_directories((source / relative).parent_path());
    fs::create_hard_link(e.path(), source / relative);
  }
  ASSERT_TRUE(fs::exists(source / "Velmora.exe"));
  ASSERT_TRUE(GcabOfFolder(source, Package("TQ2")));
  if (::velmora::test::ToolPresent(OnPath("cabextract"), "cabextract")) {
    ASSERT_EQ(std::system(("cabextract -q -t '" + Package("TQ2").string() + "' >/dev/null").c_str()), 0);
  }
  WriteRegistry(L"TQ2", TypicalStartup());

  EXPECT_TRUE(Installation(host_).InstallWorker());
  EXPECT_EQ(log_, kSuccessLog);

  for (const fs::directory_entry& e : fs::recursive_directory_iterator(source)) {
    if (!e.is_regular_file()) continue;
    const fs::path installed = Installed() / fs::relative(e.path(), source);
    EXPECT_TRUE(fs::exists(installed)) << installed;
    EXPECT_EQ(fs::file_size(installed), e.file_size()) << installed;
  }
  EXPECT_EQ(std::system(("cmp -s '" + (source / "Velmora.exe").string() + "' '" +
                         (Installed() / "Velmora.exe").string() + "'").c_str()),
            0);

  const std::map<int, std::string> startup = SavedStartup();
  EXPECT_EQ(startup.at(0), Terminated(L"\\Windows\\explorer.exe"));
  EXPECT_EQ(startup.at(1), Terminated(L"\\System_Disk\\Tools\\Watch.exe"));
  EXPECT_EQ(startup.at(2), Terminated(kNewEntry)) << "the free entry, with its terminator";
  EXPECT_EQ(startup.at(6), std::string(std::wstring(kOldEntry).size() * 2, '\0')) << "the old build's, blanked";
  EXPECT_EQ(startup.size(), 4u);

  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Reboot KOV?");
  EXPECT_EQ(boxes_[0].caption, "Warning");
  EXPECT_EQ(boxes_[0].type, dialog::kMbYesNo | dialog::kMbIconExclamation);
  EXPECT_EQ(Calls(), "Reboot\n") << "answered Yes";
}

TEST_F(InstallationTest, EveryFailureIsLoggedAsTheOperatorExpects) {
  const std::wstring stop = L"===================\r\nStop\r\n";
  const std::wstring finish = L"===================\r\nFinish\r\n";
  const std::wstring installed =
      L"Start installing...\r\nExecuting Runtime: No\r\nKOV Type: TQ2, OK\r\nInstall: OK\r\n";
  const std::wstring package_path = (ProgramDir() / "Velmora" / "Velmora_TQ3.CAB").wstring();
  std::map<int, std::wstring> full;
  for (int n = 0; n <= 9; ++n) {
    if (n != 5) full[n] = L"\\System_Disk\\App" + std::to_wstring(n) + L".exe";
  }
  std::map<int, std::wstring> registered = TypicalStartup();
  registered.erase(6);
  registered[4] = L"\\system_disk\\velmora\\velmora.exe";

  struct Case {
    const char* name;
    std::wstring hwid;
    std::map<int, std::wstring> startup;
    std::function<void()> arrange;
    std::wstring log;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {"a runtime runs", L"TQ2", TypicalStartup(), [this] { StartDummyRuntime(); },
       L"Start installing...\r\nExecuting Runtime: Yes\r\n" + stop, {"Please terminate Velmora runtime."}},
      {"no model word", L"XZ9-5000", TypicalStartup(), [] {},
       L"Start installing...\r\nExecuting Runtime: No\r\nKOV Type: XZ9-5000, Unsupported KOV\r\n" + stop, {}},
      {"no package", L"KOV-TQ3-R2", TypicalStartup(), [] {},
       L"Start installing...\r\nExecuting Runtime: No\r\nKOV Type: KOV-TQ3-R2, OK\r\nInstall: " + package_path +
           L" not found\r\n" + stop,
       {}},
      {"a damaged package", L"TQ2", TypicalStartup(),
       [this] { fs::resize_file(Package("TQ2"), fs::file_size(Package("TQ2")) - 10); },
       L"Start installing...\r\nExecuting Runtime: No\r\nKOV Type: TQ2, OK\r\nInstall: wceload.exe error code: 2\r\n" +
           stop,
       {}},
      {"no package installer", L"TQ2", TypicalStartup(), [this] { host_.package_installer = dir_ / "none.exe"; },
       L"Start installing...\r\nExecuting Runtime: No\r\nKOV Type: TQ2, OK\r\nInstall: Cannot execute wceload.exe\r\n" +
           stop,
       {}},
      // A missing value is not a free entry.
      {"no free entry", L"TQ2", full, [] {},
       installed + L"Remove auto-execution: Set auto-execution: No empty key can be registed\r\n" + finish,
       {"Reboot KOV?"}},
      {"registered already", L"TQ2", registered, [] {},
       installed + L"Remove auto-execution: Set auto-execution: Key is registed\r\n" + finish, {"Reboot KOV?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ProgramDir() / "Velmora");
    SmallPackage("TQ2");
    WriteRegistry(c.hwid, c.startup);
    const std::map<int, std::string> before = SavedStartup();
    host_.package_installer = WCELOAD_PROGRAM;
    log_ = L"stale text";
    boxes_.clear();
    c.arrange();

    Installation(host_).InstallWorker();
    EXPECT_EQ(log_, c.log);
    std::vector<std::string> texts;
    for (const dialog::MessageBoxCall& box : boxes_) texts.push_back(box.text);
    EXPECT_EQ(texts, c.boxes);
    if (!boxes_.empty() && c.boxes[0] == "Please terminate Velmora runtime.") {
      EXPECT_EQ(boxes_[0].caption, "Error");
      EXPECT_EQ(boxes_[0].type, dialog::kMbOk | dialog::kMbIconStop);
    }
    EXPECT_EQ(SavedStartup(), before) << "the start-up list as it was";
    Calls();
    StopDummies();
  }
}

TEST_F(InstallationTest, TheFirstModelWordInTheTableWinsAndTheHwidIsReadAsAtMost31Characters) {
  const struct {
    std::wstring hwid;
    std::wstring model;
  } cases[] = {
      {L"MV-TQ3", L"TQ3"},  // the table's order, not the text's
      {L"tq2", L""},        // the words are looked for case-sensitively
      {L"KOV MV 2000", L"MV"},
      {std::wstring(28, L'x') + L"TQ1", L"TQ1"},   // 31 characters and the terminator: 64 bytes
      {std::wstring(29, L'x') + L"TQ1", L""},      // one more: the value does not fit, the text stays empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(reg::ToUtf8(c.hwid));
    WriteRegistry(c.hwid, {});
    log_.clear();
    Installation installation(host_);
    EXPECT_EQ(installation.DetectControllerModel(), !c.model.empty());
    if (!c.model.empty()) {
      EXPECT_EQ(installation.controller_model(), c.model);
    }
  }
  EXPECT_EQ(log_.substr(log_.rfind(L"KOV Type: ")), L"KOV Type: , Unsupported KOV\r\n");
}

}  // namespace
}  // namespace velmora::installer::test
