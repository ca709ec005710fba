#pragma once
// The operator program's start: the desktop shortcut and the main window for
// the life of the process. One copy only is the main program's claim of its
// program directory (program_dir_claim.h), made before this start, which
// shows the running copy's window to a second start on the same folder.
#include <string>

namespace velmora {

// The shortcut file beside the executable (its name with ".lnk" in place of
// the extension, or added to a name without one) for the desktop folder's
// "Velmora.lnk".
std::string ShortcutBeside(const std::string& executable);
// Copies that shortcut to "\Windows\Desktop\Velmora.lnk"; failures are ignored.
void CopyDesktopShortcut();
// The whole windowed program: the shortcut, then the main dialog until it
// ends. `on_created` runs once the dialog exists (the caller's signal
// watcher posts to it) and once more with null when it has ended;
// `on_terminate` becomes the dialog's terminate hook (MainDialog). The exit
// code, or kNoOperatorWindow when the main window cannot be made (the
// runtime has not been started then).
constexpr int kNoOperatorWindow = -1;
class MainDialog;
int RunOperatorProgram(void (*on_created)(MainDialog*), void (*on_terminate)(const char* road));

}  // namespace velmora
