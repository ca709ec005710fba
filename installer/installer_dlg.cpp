#include "installer_dlg.h"

#include "dialog/dialog_app.h"
#include "dialog/message_box.h"
#include "registry/registry.h"

namespace velmora::installer {

using namespace dialog;

namespace {

// Posted by the worker: texts are waiting, a box is to be shown (lparam the
// request), the worker has ended.
constexpr uint32_t kWmLogPending = 0x8001;
constexpr uint32_t kWmShowBox = 0x8002;
constexpr uint32_t kWmWorkerEnded = 0x8003;

constexpr int kDialogFontPoints = 8;

// Icon 128: a package with an arrow into it, in blue on white.
std::vector<unsigned char> ApplicationIcon() {
  constexpr int kSize = 32;
  std::vector<unsigned char> rgb(kSize * kSize * 3, 255);
  auto paint = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
    unsigned char* p = &rgb[(y * kSize + x) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  for (int y = 16; y < 30; ++y) {
    for (int x = 4; x < 28; ++x) paint(x, y, 160, 110, 40);  // the box
  }
  for (int y = 2; y < 20; ++y) {
    for (int x = 14; x < 18; ++x) paint(x, y, 0, 70, 200);  // the shaft
  }
  for (int row = 0; row < 6; ++row) {
    for (int x = 10 + row; x < 22 - row; ++x) paint(x, 16 + row, 0, 70, 200);  // the head
  }
  return rgb;
}

// The edit shows lines ended by "\n"; the log keeps the controller's "\r\n".
std::string Shown(const std::wstring& log) {
  std::wstring text;
  for (wchar_t c : log) {
    if (c != L'\r') text += c;
  }
  return registry::ToUtf8(text);
}

}  // namespace

InstallerDlg::InstallerDlg(InstallerHost host) : LayoutItem(static_cast<Window*>(this)), host_(std::move(host)) {
  host_.clear_log = [this] { PostLog(true, L""); };
  host_.append_log = [this](const std::wstring& text) { PostLog(false, text); };
  host_.message_box = [this](const std::wstring& text, const std::wstring& caption, unsigned type) {
    return AskOnWindow(text, caption, type);
  };
}

InstallerDlg::~InstallerDlg() {
  // The window waits for a run before it ends; a dialog destroyed without
  // ending still must not leave the worker behind.
  if (worker_.joinable()) worker_.join();
}

bool InstallerDlg::Create() {
  return InitDialogs() && Dialog::Create("Velmora Installer", Page::kTemplateWidth, Page::kTemplateHeight);
}

Window& InstallerDlg::control(int id) {
  return id == IDC_LOG ? static_cast<Window&>(log_) : id == IDC_INSTALL ? static_cast<Window&>(install_) : close_;
}

bool InstallerDlg::OnInitDialog() {
  static const std::vector<unsigned char> icon = ApplicationIcon();
  SetIcon(icon.data(), 32, 32);
  SetText("Velmora Installer");

  SetMargins(10, 10, 10, 10).SetSpacing(10).SetAlignment(kAlignRight | kAlignTop).SetDirection(kLayoutHorizontal);
  log_.Create(kEditBorder | kEditVScroll | kEditMultiLine | kEditAutoVScroll, {0, 0, 225, 300}, this, IDC_LOG);
  log_.SetReadOnly(true);
  // The log shows its texts in the dialog's own font (8 points, as the template
  // names it): in the wider system face the separator line does not fit the
  // log and is cut.
  log_.SetFont(kDialogFontPoints);
  AddChild(log_);

  button_column_.SetSpacing(5).SetDirection(kLayoutVertical);
  AddChild(button_column_);
  install_.Create("Install", kPushButton, {0, 0, 75, 25}, this, IDC_INSTALL);
  button_column_.AddChild(install_);
  close_.Create("Close", kPushButton, {0, 0, 75, 25}, this, IDC_CLOSE);
  button_column_.AddChild(close_);

  FindRoot().Apply();

  AppendLog(L"Click install to start.\r\n");
  AppendLog(L"===================\r\n");
  return true;
}

bool InstallerDlg::OnCommand(int id, int code) {
  if (code != kButtonClicked) return false;
  if (id == IDC_INSTALL) {
    StartInstall();
    return true;
  }
  if (id == IDC_CLOSE) {
    OnCancel();
    return true;
  }
  return false;
}

void InstallerDlg::StartInstall() {
  // One installation at a time: a press during a run is ignored.
  uint32_t idle = 0;
  if (!InstallBusy.compare_exchange_strong(idle, 1)) return;
  if (worker_.joinable()) worker_.join();  // the previous run has ended
  worker_ = std::thread([this] {
    Installation(host_).InstallWorker();
    InstallBusy = 0;
    Window::Post(this, kWmWorkerEnded, 0, 0);
  });
}

void InstallerDlg::OnCancel() {
  if (InstallBusy.load() != 0) {
    close_pending_ = true;  // ended once the run has ended
    return;
  }
  if (worker_.joinable()) worker_.join();
  EndDialog(kIdCancel);
}

void InstallerDlg::ClearLog() {
  InstallLog.clear();
  log_.SetText(Shown(InstallLog));
  log_.LineScroll(log_.GetLineCount());
}

void InstallerDlg::AppendLog(const std::wstring& text) {
  InstallLog += text;
  log_.SetText(Shown(InstallLog));
  log_.LineScroll(log_.GetLineCount());
}

void InstallerDlg::PostLog(bool clear, const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    pending_.emplace_back(clear, text);
  }
  Window::Post(this, kWmLogPending, 0, 0);
}

int InstallerDlg::AskOnWindow(const std::wstring& text, const std::wstring& caption, unsigned type) {
  BoxRequest request{text, caption, type, {}};
  std::future<int> answer = request.answer.get_future();
  // The window outlives the run: it ends only after the worker has.
  Window::Post(this, kWmShowBox, 0, reinterpret_cast<int64_t>(&request));
  return answer.get();
}

intptr_t InstallerDlg::OnMessage(uint32_t message, uint64_t wparam, int64_t lparam) {
  switch (message) {
    case kWmLogPending: {
      std::vector<std::pair<bool, std::wstring>> texts;
      {
        std::lock_guard<std::mutex> lock(pending_lock_);
        texts.swap(pending_);
      }
      for (const auto& [clear, text] : texts) {
        if (clear) ClearLog();
        else AppendLog(text);
      }
      return 0;
    }
    case kWmShowBox: {
      auto* request = reinterpret_cast<BoxRequest*>(lparam);
      request->answer.set_value(
          MessageBox(this, registry::ToUtf8(request->text), registry::ToUtf8(request->caption), request->type));
      return 0;
    }
    case kWmWorkerEnded:
      if (worker_.joinable()) worker_.join();
      if (close_pending_) {
        close_pending_ = false;
        EndDialog(kIdCancel);
      }
      return 0;
    default:
      return Window::OnMessage(message, wparam, lparam);
  }
}

int RunInstallerProgram() {
  InstallerHost host;
  host.package_installer = PackageInstallerBesideProgram();
  InstallerDlg dialog(host);
  if (!dialog.Create()) return 1;
  dialog.RunModal();
  return 0;
}

}  // namespace velmora::installer
