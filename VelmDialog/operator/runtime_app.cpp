#include "runtime_app.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "dialog/dialog_app.h"
#include "folders/controller_folders.h"
#include "foundation/atomic_file.h"
#include "main_dialog.h"

namespace velmora {

std::string ShortcutBeside(const std::string& executable) {
  // Only the file name's extension is replaced, never part of a folder name.
  const size_t slash = executable.rfind('/');
  const size_t dot = executable.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return executable + ".lnk";
  return executable.substr(0, dot) + ".lnk";
}

void CopyDesktopShortcut() {
  std::error_code error;
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return;
  const std::string shortcut = ShortcutBeside(executable);
  const std::string desktop = ControllerPath("\\Windows\\Desktop\\Velmora.lnk");
  if (shortcut.empty() || desktop.empty()) return;
  // The desktop folder is everyone's: a link planted at the name is replaced,
  // never written through.
  std::vector<uint8_t> contents;
  if (ReadWholeFile(shortcut, &contents)) WriteFileAtomically(desktop, contents.data(), contents.size());
}

int RunOperatorProgram(void (*on_created)(MainDialog*), void (*on_terminate)(const char* road)) {
  // One copy: the main program has claimed the program directory before it
  // came here (program_dir_claim.h); a second start on the same folder was
  // refused there and showed this copy's window.
  CopyDesktopShortcut();
  MainDialog dialog;
  dialog.SetTerminateHook(on_terminate);
  // The window cannot outlive its display, and the runtime must not go with
  // it unsaved: it ends in order, and the program with exit code 1. Whoever
  // started it starts it again, headless where no display answers.
  dialog::SetDisplayLostHandler([&dialog] { dialog.EndRuntimeWithoutDisplay(); });
  if (!dialog.Create()) {
    dialog::SetDisplayLostHandler({});
    return kNoOperatorWindow;
  }
  if (on_created != nullptr) on_created(&dialog);
  dialog.RunModal();
  dialog::SetDisplayLostHandler({});
  if (on_created != nullptr) on_created(nullptr);
  return 0;
}

}  // namespace velmora
