#pragma once
// A controller for the installer: a controller root, a program directory
// with the folder "Velmora\" of packages, a registry holding the model and
// the start-up list, all inside one temporary folder of the test's own. The
// process snapshot is the controller's: it sees only the processes of the
// test's controller root, so runtimes elsewhere on the machine do not count.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dialog/message_box.h"
#include "installation.h"
#include "kovsdk/kovsdk_sim.h"
#include "missing_tool.h"
#include "registry/registry.h"
#include "toolhelp/process_snapshot.h"

extern char** environ;

namespace velmora::installer::test {

namespace fs = std::filesystem;
namespace reg = registry;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool OnPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A cabinet of the folder's files (all of them, folders included) made by gcab.
inline bool GcabOfFolder(const fs::path& folder, const fs::path& cabinet) {
  std::string names;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) names += " '" + fs::relative(e.path(), folder).string() + "'";
  }
  fs::create_directories(cabinet.parent_path());
  return std::system(("cd '" + folder.string() + "' && gcab -c '" + cabinet.string() + "'" + names).c_str()) == 0;
}

constexpr wchar_t kOldEntry[] = L"\\System_Disk\\VELMORA\\Velmora_TQ_2x20.exe";
constexpr wchar_t kNewEntry[] = L"\\System_Disk\\Velmora\\Velmora.exe";

class InstallerFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("gcab")) SKIP_FOR_MISSING_TOOL() << "no gcab";
    char pattern[] = "/tmp/installer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(Root());
    fs::create_directories(ProgramDir());
    setenv("VELMORA_CONTROLLER_ROOT", Root().c_str(), 1);
    ASSERT_EQ(kovsim_SetProgramDirectory(ProgramDir().c_str()), 1);
    reg::Reload();
    char drain[256];
    kovsim_TakeCalls(drain, sizeof drain);
    host_.clear_log = [this] { log_.clear(); };
    host_.append_log = [this](const std::wstring& text) { log_ += text; };
    host_.message_box = [this](const std::wstring& text, const std::wstring& caption, unsigned type) {
      boxes_.push_back({reg::ToUtf8(text), reg::ToUtf8(caption), type});
      return dialog::kIdYes;
    };
    host_.package_installer = WCELOAD_PROGRAM;
  }
  void TearDown() override {
    StopDummies();
    reg::Reload();
    kovsim_SetProgramDirectory(nullptr);
    unsetenv("VELMORA_CONTROLLER_ROOT");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path Root() const { return dir_ / "controller"; }
  fs::path ProgramDir() const { return dir_ / "usb"; }
  fs::path Installed() const { return Root() / "System_Disk" / "Velmora"; }
  fs::path Package(const std::string& model) const { return ProgramDir() / "Velmora" / ("Velmora_" + model + ".CAB"); }

  // A package of a small runtime folder.
  void SmallPackage(const std::string& model) {
    const fs::path source = dir_ / "small";
    fs::create_directories(source / "FB");
    std::ofstream(source / "Velmora.exe") << "runtime";
    std::ofstream(source / "FB" / "Standard.dll") << "blocks";
    ASSERT_TRUE(GcabOfFolder(source, Package(model)));
  }

  void StopDummies() {
    for (pid_t pid : ours_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ours_.clear();
  }
  // A copy of sleep named "Velmora.exe" on the test's controller, seen by the snapshot.
  void StartDummyRuntime() {
    const fs::path exe = dir_ / "bin" / "Velmora.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    char arg0[] = "Velmora.exe", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    ours_.insert(pid);
    // Seen once the child has become the program.
    for (int i = 0; i < 2000; ++i) {
      std::vector<ProcessEntry> processes;
      host_.take_snapshot(&processes);
      for (const ProcessEntry& p : processes) {
        if (p.pid == pid && p.exe_name == "Velmora.exe") return;
      }
      usleep(5000);
    }
    FAIL() << "the dummy runtime never showed";
  }

  static void SetText(reg::Key key, const std::wstring& name, const std::wstring& text) {
    std::string bytes = reg::Utf16Bytes(text);
    bytes.append(2, '\0');
    ASSERT_EQ(reg::SetValue(key, name, reg::kTypeString, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size())),
              reg::kSuccess);
  }
  // The registry as saved: HWID, and start-up values by number (absent ones left out).
  void WriteRegistry(const std::wstring& hwid, const std::map<int, std::wstring>& startup) {
    reg::Key key = 0;
    ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, L"HARDWARE\\MODULETYPE", &key), reg::kSuccess);
    SetText(key, L"HWID", hwid);
    reg::CloseKey(key);
    ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, L"init", &key), reg::kSuccess);
    for (const auto& [n, text] : startup) SetText(key, L"Launch8" + std::to_wstring(n), text);
    reg::CloseKey(key);
    ASSERT_TRUE(reg::Save(reg::Root::kLocalMachine));
    reg::Reload();
  }
  // The start-up values read back from the saved hive: raw bytes by number.
  std::map<int, std::string> SavedStartup() {
    reg::Reload();
    std::map<int, std::string> values;
    reg::Key key = 0;
    if (reg::OpenKey(reg::Root::kLocalMachine, L"init", reg::kRead, &key) != reg::kSuccess) return values;
    for (int n = 0; n <= 9; ++n) {
      uint8_t buffer[600];
      uint32_t size = sizeof buffer;
      if (reg::QueryValue(key, L"Launch8" + std::to_wstring(n), nullptr, buffer, &size) == reg::kSuccess) {
        values[n] = std::string(reinterpret_cast<char*>(buffer), size);
      }
    }
    reg::CloseKey(key);
    return values;
  }
  static std::string Terminated(const std::wstring& text) { return reg::Utf16Bytes(text) + std::string(2, '\0'); }
  std::string Calls() {
    char calls[256];
    kovsim_TakeCalls(calls, sizeof calls);
    return calls;
  }

  // Another runtime's entry and the new runtime's where the list has room.
  static std::map<int, std::wstring> TypicalStartup() {
    return {{0, L"\\Windows\\explorer.exe"}, {1, L"\\System_Disk\\Tools\\Watch.exe"}, {2, L""}, {6, kOldEntry}};
  }

  fs::path dir_;
  InstallerHost host_;
  std::wstring log_;
  std::vector<dialog::MessageBoxCall> boxes_;
  std::set<pid_t> ours_;
};

}  // namespace velmora::installer::test
