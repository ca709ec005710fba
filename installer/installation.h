#pragma once
// One installation of the runtime on the controller: the checks, the
// package and the start-up entries, each step reporting into the log. It
// runs on the installer's worker thread and reaches the window only through
// its host, so that it also runs without one.
#include <functional>
#include <string>
#include <vector>

#include "toolhelp/process_snapshot.h"

namespace velmora::installer {

// The model words, in the order they are looked for, and the file of each
// model's previous runtime build; both tables end with their end entry.
struct ModelRow {
  const wchar_t* model;
  const wchar_t* old_runtime_file;
};
extern const ModelRow ModelTable[];

// What a run needs of its surroundings: the dialog gives its window's,
// tests their own.
struct InstallerHost {
  std::function<void()> clear_log;
  std::function<void(const std::wstring& text)> append_log;
  // Answers a message box (dialog/message_box.h types and answers).
  std::function<int(const std::wstring& text, const std::wstring& caption, unsigned type)> message_box;
  std::function<bool(std::vector<ProcessEntry>*)> take_snapshot = TakeProcessSnapshot;
  // The package installer "wceload.exe", a native path.
  std::string package_installer;
};

// "wceload.exe" in the folder of the running program.
std::string PackageInstallerBesideProgram();

class Installation {
 public:
  explicit Installation(InstallerHost host) : host_(std::move(host)) {}

  // The whole run, up to and including the reboot question; true when the
  // runtime was installed (steps 1 to 3 succeeded).
  bool InstallWorker();

  bool CheckRuntimeStopped();
  bool DetectControllerModel();
  bool InstallPackage();
  void RemoveOldAutostart();
  void SetAutostart();

  const std::wstring& controller_model() const { return ControllerModel; }

 private:
  void AppendLog(const std::wstring& text) { host_.append_log(text); }

  InstallerHost host_;
  std::wstring ControllerModel;
  const wchar_t* OldRuntimeFile = nullptr;
};

}  // namespace velmora::installer
