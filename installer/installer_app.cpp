// Velmora_Installer: puts the runtime on the controller from the packages in
// the folder "Velmora\" beside it.
#include <cstdio>

#include "dialog/dialog_app.h"
#include "installer_dlg.h"

int main() {
  if (!velmora::dialog::DisplayAvailable()) {
    std::fprintf(stderr, "Velmora_Installer: no display to show its window on\n");
    return 1;
  }
  return velmora::installer::RunInstallerProgram();
}
