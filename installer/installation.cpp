/*
 * Carries one installation through in a fixed order: it refuses while the runtime is running,
 * works out the controller model, runs the package installer, and only after all three succeed
 * changes the registry's start-up entries and offers a reboot. Model detection leaves the model
 * word and the old runtime's file name in members from which the later steps build their paths, so
 * it has to run before them. Each step logs a heading without a line end, and its outcome
 * completes that line. Failures in the start-up steps reach only the log and do not change the
 * result.
 */
#include "installation.h"

#include <unistd.h>

#include <cwchar>
#include <cwctype>
#include <filesystem>

#include "dialog/message_box.h"
#include "kovsdk/kovsdk.h"
#include "process/process_run.h"
#include "registry/registry.h"

namespace velmora::installer {
namespace {

namespace reg = registry;

constexpr wchar_t kRuntimeName[] = L"Velmora.exe";
constexpr wchar_t kNewStartupFolder[] = L"\\System_Disk\\Velmora\\";
constexpr wchar_t kOldStartupFolder[] = L"\\System_Disk\\VELMORA\\";
constexpr wchar_t kStartupKey[] = L"init";
// Sizes in bytes, not characters: 520 hold 260 UTF-16 units, and the 64 below hold 32.
constexpr uint32_t kStartupValueBytes = 520;
constexpr uint32_t kHwidBytes = 64;
constexpr size_t kDirectoryCapacity = 260;
constexpr size_t kMaxPackagePath = 259;

// Takes n from 0 to 9, giving "Launch80" to "Launch89".
std::wstring StartupValueName(int n) { return L"Launch8" + std::to_wstring(n); }

// The value's text up to its first NUL, or false when it cannot be read
// into a buffer of `capacity` bytes.
bool ReadText(reg::Key key, const std::wstring& name, uint32_t capacity, std::wstring* text) {
  std::vector<uint8_t> buffer(capacity, 0);
  // Goes in as the buffer's room and is used afterwards as the length of the text to convert.
  uint32_t size = capacity;
  if (reg::QueryValue(key, name, nullptr, buffer.data(), &size) != reg::kSuccess) return false;
  *text = reg::FromUtf16Bytes(buffer.data(), size);
  return true;
}

// Whether `text` starts with `prefix`, letters compared without regard to case.
bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
  // Keeps the loop below from reading past the end of a shorter text.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(text[i])) != std::towlower(static_cast<wint_t>(prefix[i]))) return false;
  }
  return true;
}

// Turns each byte into one character without decoding, which is enough to compare with an ASCII
// name; unsigned char keeps bytes above 127 from turning negative.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (unsigned char c : text) wide += static_cast<wchar_t>(c);
  return wide;
}

}  // namespace

// The model word also names the package: "TQ1" leads to "Velmora_TQ1.CAB". New rows belong above
// the end row, where the search stops.
const ModelRow ModelTable[] = {
    {L"TQ1", L"Velmora_TQ_1xx0.exe"},
    {L"TQ2", L"Velmora_TQ_2x20.exe"},
    {L"TQ3", L"Velmora_TQ_3x20.exe"},
    {L"MV", L"velmora_mv_x1x0.exe"},
    {L"TYPE_END", L"NAME_END"},
};

std::string PackageInstallerBesideProgram() {
  std::error_code error;
  // If the link cannot be read, the path stays empty and the result is the bare relative name
  // "wceload.exe".
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "wceload.exe").string();
}

bool Installation::InstallWorker() {
  host_.clear_log();
  AppendLog(L"Start installing...\r\n");
  // The first failing step skips the rest. OldRuntimeFile is null until a model is recognised, so
  // RemoveOldAutostart must stay behind this result.
  const bool installed = CheckRuntimeStopped() && DetectControllerModel() && InstallPackage();
  if (installed) {
    // Removal comes first because the entry it blanks then counts as free for SetAutostart, even
    // when all ten were taken.
    RemoveOldAutostart();
    SetAutostart();
  }
  AppendLog(L"===================\r\n");
  if (installed) {
    AppendLog(L"Finish\r\n");
    if (host_.message_box(L"Reboot KOV?", L"Warning", dialog::kMbYesNo | dialog::kMbIconExclamation) == dialog::kIdYes) {
      kov_Reboot();
    }
  } else {
    AppendLog(L"Stop\r\n");
  }
  return installed;
}

bool Installation::CheckRuntimeStopped() {
  AppendLog(L"Executing Runtime: ");
  std::vector<ProcessEntry> processes;
  // Without a snapshot a running runtime cannot be ruled out, so the run stops.
  if (!host_.take_snapshot(&processes)) {
    AppendLog(L"Cannot get process snapshot\r\n");
    return false;
  }
  for (const ProcessEntry& process : processes) {
    if (Widen(process.exe_name) == kRuntimeName) {
      host_.message_box(L"Please terminate Velmora runtime.", L"Error", dialog::kMbOk | dialog::kMbIconStop);
      AppendLog(L"Yes\r\n");
      return false;
    }
  }
  AppendLog(L"No\r\n");
  return true;
}

bool Installation::DetectControllerModel() {
  AppendLog(L"KOV Type: ");
  std::wstring hwid;
  reg::Key key = 0;
  if (reg::OpenKey(reg::Root::kLocalMachine, L"HARDWARE\\MODULETYPE", reg::kRead, &key) == reg::kSuccess) {
    // A failed read leaves hwid empty; the text is then just ", ", which contains no model word
    // and ends as unsupported.
    ReadText(key, L"HWID", kHwidBytes, &hwid);
    reg::CloseKey(key);
  }
  ControllerModel = hwid + L", ";
  AppendLog(ControllerModel);
  bool recognised = false;
  for (const ModelRow* row = ModelTable; wcscasecmp(row->model, L"TYPE_END") != 0; ++row) {
    if (ControllerModel.find(row->model) != std::wstring::npos) {
      // Later rows now search this short word instead of the hardware text, so the first match
      // wins: "TQ2 MV, " becomes "TQ2", in which "MV" is no longer found.
      ControllerModel = row->model;
      OldRuntimeFile = row->old_runtime_file;
      recognised = true;
    }
  }
  AppendLog(recognised ? L"OK\r\n" : L"Unsupported KOV\r\n");
  return recognised;
}

bool Installation::InstallPackage() {
  AppendLog(L"Install: ");
  wchar_t directory[kDirectoryCapacity] = {};
  kov_GetCurrentDirectoryW(directory, kDirectoryCapacity);
  // The directory must already end in a separator, as none is added: "\A\" with model TQ1 gives
  // "\A\Velmora\Velmora_TQ1.CAB".
  std::wstring path = std::wstring(directory) + L"Velmora\\" + L"Velmora_" + ControllerModel + L".CAB";
  // The backslash is this machine's folder separator too.
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  const std::string native = reg::ToUtf8(path);
  std::error_code error;
  if (path.size() > kMaxPackagePath || !std::filesystem::is_regular_file(native, error)) {
    AppendLog(path + L" not found\r\n");
    return false;
  }
  // A quote inside the path would end its quoting on the command line.
  const pid_t installer = path.find(L'"') == std::wstring::npos
                              ? StartProcess(host_.package_installer, "/noaskdest /delete 0 \"" + native + "\"")
                              : 0;
  if (installer == 0) {
    AppendLog(L"Cannot execute wceload.exe\r\n");
    return false;
  }
  // Blocks until the package installer ends, so the start-up entries change only after it has
  // returned 0.
  const int code = WaitForExitCode(installer);
  if (code != 0) {
    AppendLog(L"wceload.exe error code: " + std::to_wstring(code) + L"\r\n");
    return false;
  }
  AppendLog(L"OK\r\n");
  return true;
}

void Installation::RemoveOldAutostart() {
  AppendLog(L"Remove auto-execution: ");
  reg::Key key = 0;
  if (reg::OpenKey(reg::Root::kLocalMachine, kStartupKey, reg::kRead | reg::kWrite, &key) != reg::kSuccess) {
    AppendLog(L"Cannot open registry key: init\r\n");
    return;
  }
  // The old and new folders differ only in letter case, which the comparison ignores; the file
  // name is what tells an old entry from a new one.
  const std::wstring old_path = std::wstring(kOldStartupFolder) + OldRuntimeFile;
  int match = -1;
  for (int n = 9; n >= 0; --n) {
    std::wstring text;
    if (ReadText(key, StartupValueName(n), kStartupValueBytes, &text) && StartsWithIgnoringCase(text, old_path)) {
      // Counting down leaves the lowest matching number: with matches at 7 and 2, entry 2 is
      // blanked.
      match = n;
    }
  }
  if (match >= 0) {
    // Zeros over the old path's length, two bytes a character, so the value remains but reads as
    // empty text. For TQ1 the path has 40 characters, giving 80 bytes.
    const std::vector<uint8_t> blank(old_path.size() * 2, 0);
    const long result = reg::SetValue(key, StartupValueName(match), reg::kTypeString, blank.data(),
                                      static_cast<uint32_t>(blank.size()));
    AppendLog(result == reg::kSuccess ? L"OK\r\n" : L"Remove regist key failed\r\n");
  } else {
    AppendLog(L"None\r\n");  // the step's line ends here, not in the next step's heading
  }
  reg::CloseKey(key);
  kov_RegSave(L"HKEY_LOCAL_MACHINE");
}

void Installation::SetAutostart() {
  AppendLog(L"Set auto-execution: ");
  reg::Key key = 0;
  if (reg::OpenKey(reg::Root::kLocalMachine, kStartupKey, reg::kRead | reg::kWrite, &key) != reg::kSuccess) {
    AppendLog(L"Cannot open registry key: init\r\n");
    return;
  }
  const std::wstring new_path = std::wstring(kNewStartupFolder) + kRuntimeName;
  bool registered = false;
  int free_entry = -1;
  for (int n = 9; n >= 0; --n) {
    std::wstring text;
    // An entry that cannot be read is not taken as free; only a readable one with empty text is,
    // and the lowest such number is used.
    if (!ReadText(key, StartupValueName(n), kStartupValueBytes, &text)) continue;
    if (StartsWithIgnoringCase(text, new_path)) registered = true;
    else if (text.empty()) free_entry = n;
  }
  if (registered) {
    AppendLog(L"Key is registed\r\n");
  } else if (free_entry < 0) {
    AppendLog(L"No empty key can be registed\r\n");
  } else {
    // With its terminator, so that a reader of the value finds where it ends.
    std::string bytes = reg::Utf16Bytes(new_path);
    // The path's 32 characters take 64 bytes, 66 with this terminator.
    bytes.append(2, '\0');
    const long result = reg::SetValue(key, StartupValueName(free_entry), reg::kTypeString,
                                      reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    AppendLog(result == reg::kSuccess ? L"OK\r\n" : L"Set regist key failed\r\n");
  }
  reg::CloseKey(key);
  kov_RegSave(L"HKEY_LOCAL_MACHINE");
}

}  // namespace velmora::installer
