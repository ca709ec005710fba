// The installation as the worker runs it, without a window: the package, the
// start-up list, the saved registry and the log, line by line.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include "installer_fixture.h"
#include "missing_tool.h"
#include "workbench_client/child_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora::installer::test {
namespace {

// The test compares the whole log at once, so a changed word or line ending fails it.
// TypicalStartup leads to both auto-execution OK lines: entry 6 holds the old build's path to
// remove, and entry 2 is present but empty, ready to take the new one.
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

// The runtime of the folder started there, as the controller starts it from
// its start-up list, seen serving its workbench port.
void ExpectRuntimeRunsFrom(const fs::path& folder) {
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  // The configuration is 52 zero bytes except for the workbench port, stored low byte first at
  // offsets 50 and 51. Port 40000 is 0x9C40, so byte 50 becomes 0x40 and byte 51 becomes 0x9C.
  std::string config(52, '\0');
  config[50] = static_cast<char>(port & 0xFF);
  config[51] = static_cast<char>(port >> 8);
  std::ofstream(folder / "Config.bin", std::ios::binary) << config;
  const fs::path log = folder / "stderr.txt";
  wbclient::ChildProcess runtime({(folder / "Velmora.exe").string(), "--headless", "--event-port",
                                  std::to_string(wbclient::FreePort(SOCK_STREAM)), "--discovery-port", "0"},
                                 log.string());
  ASSERT_TRUE(runtime.running());
  wbclient::TcpLink link;
  // The runtime needs time to open its port, so connecting is retried for up to 20 seconds. The
  // short sleep keeps a connection refused at once from turning the loop into a busy one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    connected = link.Connect(port, std::chrono::milliseconds(100));
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(connected) << ReadFile(log);
  // An answering port does not show which folder the runtime works in; its own output does. The
  // closing slash and newline in the searched text keep a longer path that merely begins with this
  // folder from matching.
  EXPECT_NE(ReadFile(log).find("program directory " + folder.string() + "/\n"), std::string::npos) << ReadFile(log);
}

TEST_F(InstallationTest, ABuiltRuntimeInstallsAndTakesTheOldBuildsPlaceInTheStartupList) {
  // The package and the package installer as `cmake --install` lays them out.
  const fs::path release = dir_ / "release";
  const std::string install = "'" CMAKE_PROGRAM "' --install '" VELMORA_BUILD_DIR "' --prefix '" + release.string() +
                              "' >'" + (dir_ / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << ReadFile(dir_ / "install.log");
  const fs::path program = release / "program";
  fs::create_directories(Package("TQ2").parent_path());
  // A hard link avoids copying the package and works because both names lie under dir_, on one
  // file system.
  fs::create_hard_link(release / "installer" / "Velmora" / "Velmora_TQ2.CAB", Package("TQ2"));
  // This replaces the fixture's package installer, so the run uses the one laid out beside the
  // package.
  host_.package_installer = (release / "installer" / "wceload.exe").string();
  if (::velmora::test::ToolPresent(OnPath("cabextract"), "cabextract")) {
    ASSERT_EQ(std::system(("cabextract -q -t '" + Package("TQ2").string() + "' >/dev/null").c_str()), 0);
  }
  WriteRegistry(L"TQ2", TypicalStartup());

  EXPECT_TRUE(Installation(host_).InstallWorker());
  EXPECT_EQ(log_, kSuccessLog);

  // The whole program directory, its programs executable and nothing else.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(program)) {
    // is_regular_file follows symbolic links, so links have to be ruled out separately.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const fs::path installed = Installed() / fs::relative(e.path(), program);
    ASSERT_TRUE(fs::exists(installed)) << installed;
    EXPECT_EQ(fs::file_size(installed), e.file_size()) << installed;
    // The zeroed buffer matters for a file shorter than four bytes: the bytes not read stay zero
    // and cannot pass for an ELF header.
    char magic[4] = {};
    std::ifstream(installed, std::ios::binary).read(magic, sizeof magic);
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would take it in as \x7fE. ELF files must be installed with mode 0755 and the others with
    // 0644.
    const bool elf = std::string(magic, sizeof magic) == std::string("\x7f" "ELF", 4);
    EXPECT_EQ(fs::status(installed).permissions(), fs::perms(elf ? 0755 : 0644)) << installed;
  }
  // Equal sizes do not prove equal contents, so the main program is also compared byte by byte.
  EXPECT_EQ(std::system(("cmp -s '" + (program / "Velmora.exe").string() + "' '" +
                         (Installed() / "Velmora.exe").string() + "'").c_str()),
            0);
  ExpectRuntimeRunsFrom(Installed());

  const std::map<int, std::string> startup = SavedStartup();
  EXPECT_EQ(startup.at(0), Terminated(L"\\Windows\\explorer.exe"));
  EXPECT_EQ(startup.at(1), Terminated(L"\\System_Disk\\Tools\\Watch.exe"));
  EXPECT_EQ(startup.at(2), Terminated(kNewEntry)) << "the free entry, with its terminator";
  // Blanking overwrites the text with zeros and keeps its length, without a terminator on top: the
  // old path has 40 characters, so 80 zero bytes are expected.
  EXPECT_EQ(startup.at(6), std::string(std::wstring(kOldEntry).size() * 2, '\0')) << "the old build's, blanked";
  // Only entries 0, 1, 2 and 6 may exist; the run must not create numbers that were absent before.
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
  // Entries 0 to 4 and 6 to 9 are taken and 5 does not exist at all, so no entry is both present
  // and empty.
  std::map<int, std::wstring> full;
  for (int n = 0; n <= 9; ++n) {
    if (n != 5) full[n] = L"\\System_Disk\\App" + std::to_wstring(n) + L".exe";
  }
  std::map<int, std::wstring> registered = TypicalStartup();
  // Without entry 6 there is no old build to remove. Entry 4 holds the new path in lower case, so
  // it is recognised only if case is ignored, and since entry 2 is still free, the case also shows
  // that an existing registration comes before a free entry.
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
       installed + L"Remove auto-execution: None\r\nSet auto-execution: No empty key can be registed\r\n" + finish,
       {"Reboot KOV?"}},
      {"registered already", L"TQ2", registered, [] {},
       installed + L"Remove auto-execution: None\r\nSet auto-execution: Key is registed\r\n" + finish, {"Reboot KOV?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh package, because one case truncates it and another needs the
    // TQ3 package to be absent.
    fs::remove_all(ProgramDir() / "Velmora");
    SmallPackage("TQ2");
    WriteRegistry(c.hwid, c.startup);
    const std::map<int, std::string> before = SavedStartup();
    host_.package_installer = WCELOAD_PROGRAM;
    // The expected logs begin with the first line of a run, so this text must be gone: a run
    // clears the log before it writes.
    log_ = L"stale text";
    boxes_.clear();
    // The arrangement comes after the resets above, which would otherwise undo a truncated package
    // or a replaced package installer.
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
    // This holds for the two cases that end with Finish as well, since they neither remove nor set
    // an entry.
    EXPECT_EQ(SavedStartup(), before) << "the start-up list as it was";
    // The fixture answers Yes to the reboot question, so the recorded call is drained here and
    // does not reach the next case. The dummy runtime is stopped for the same reason: left
    // running, it would stop the following installation at its first check.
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
    // A new Installation for each value keeps a model found earlier from showing up in a later
    // case.
    Installation installation(host_);
    EXPECT_EQ(installation.DetectControllerModel(), !c.model.empty());
    if (!c.model.empty()) {
      EXPECT_EQ(installation.controller_model(), c.model);
    }
  }
  // The log now holds only the last case, whose 32 characters and terminator need 66 bytes. The
  // oversized value is logged as an empty text, not as a shortened one.
  EXPECT_EQ(log_.substr(log_.rfind(L"KOV Type: ")), L"KOV Type: , Unsupported KOV\r\n");
}

}  // namespace
}  // namespace velmora::installer::test
