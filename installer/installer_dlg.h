#pragma once
// The installer's window: the log on the left, Install and Close stacked on
// the right. Install runs an Installation on a worker thread; the worker's
// log texts and message boxes are posted to the user-interface thread, which
// shows them. Close, Escape, Enter and the close box end the dialog only once
// no installation runs: pressed during a run, they end it when the run ends,
// while the window goes on showing the run.
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "layout/controls/layout_controls.h"

namespace velmora::installer {

constexpr int IDD_INSTALLER = 102;
constexpr int IDC_LOG = 1001;
constexpr int IDC_INSTALL = 1101;
constexpr int IDC_CLOSE = 1102;

class InstallerDlg : public dialog::Dialog, public LayoutItem {
 public:
  // `host` gives the snapshot and the package installer; its log and box
  // functions are the dialog's own.
  explicit InstallerDlg(InstallerHost host);
  ~InstallerDlg() override;

  // Makes the window; false without a display.
  bool Create();

  bool OnInitDialog() override;
  void OnOK() override { OnCancel(); }
  void OnCancel() override;
  bool OnCommand(int id, int code) override;
  intptr_t OnMessage(uint32_t message, uint64_t wparam, int64_t lparam) override;

  bool busy() const { return InstallBusy.load() != 0; }
  // The whole log, as the edit shows it.
  std::wstring log() const { return InstallLog; }
  dialog::Window& control(int id);

 private:
  struct BoxRequest {
    std::wstring text, caption;
    unsigned type;
    std::promise<int> answer;
  };

  void ClearLog();
  void AppendLog(const std::wstring& text);
  void StartInstall();
  // Worker side: hands a text or a box to the user-interface thread.
  void PostLog(bool clear, const std::wstring& text);
  int AskOnWindow(const std::wstring& text, const std::wstring& caption, unsigned type);

  InstallerHost host_;
  LayoutItem button_column_;
  LayoutEdit log_;
  LayoutButton install_{false}, close_{false};
  std::atomic<uint32_t> InstallBusy{0};
  bool close_pending_ = false;
  std::thread worker_;
  std::wstring InstallLog;

  // Texts the worker posted and the window has not shown yet; an empty
  // optional-like marker (clear) empties the log first.
  std::mutex pending_lock_;
  std::vector<std::pair<bool, std::wstring>> pending_;
};

// The program: the window run modally; the exit code when it ends.
int RunInstallerProgram();

}  // namespace velmora::installer
