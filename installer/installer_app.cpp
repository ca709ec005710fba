// Velmora_Installer: puts the runtime on the controller from the packages in
// the folder "Velmora\" beside it.
#include <signal.h>

#include <cstdio>
#include <string>

#include "dialog/dialog_app.h"
#include "installer_dlg.h"

int main() {
  // An error output whose reader has gone costs the message, not the exit code.
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  if (!velmora::dialog::InitDialogs(&why)) {
    std::fprintf(stderr, "Velmora_Installer: no display to show its window on (%s)\n", why.c_str());
    return 1;
  }
  return velmora::installer::RunInstallerProgram();
}
