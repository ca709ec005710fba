/*
 * Loads the libraries of one folder in turn and shows those that export the two expected functions
 * in a two-column list. Creating the page builds the list and then runs the scan, which adds rows
 * without clearing earlier ones.
 */
#include "module_page.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "foundation/library_file.h"
#include "foundation/program_dir.h"

namespace velmora {

namespace {

constexpr size_t kVersionShown = 8;
using GetVersionFunction = const char* (*)();

// "*.dll" as the controller's file search matches it: the extension in any
// letter case ("Serial.DLL" too).
bool HasDllExtension(const std::string& name) {
  // A bare ".dll" is four characters long and is refused: a name must stand before the extension.
  if (name.size() <= 4) return false;
  const std::string extension = name.substr(name.size() - 4);
  // Setting bit 0x20 turns an ASCII capital into its small letter: 'D' (0x44) compares as 'd'
  // (0x64).
  return extension[0] == '.' && (extension[1] | 0x20) == 'd' && (extension[2] | 0x20) == 'l' &&
         (extension[3] | 0x20) == 'l';
}

}  // namespace

bool ModulePage::OnInitDialog() {
  SetMargins(10, 10, 10, 10).SetSpacing(10).SetAlignment(0x44);
  list_.Create(0, {0, 0, 450, 280}, this, 3001);
  list_.InsertColumn(0, "Driver", 100);
  list_.InsertColumn(1, "Version", -1);
  AddChild(list_);
  Fill();
  return true;
}

void ModulePage::Fill() {
  const std::string folder = ProgramPath("VADA\\IoDll\\");
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!HasDllExtension(name)) continue;
    void* library = OpenLibrary(folder + name);
    if (library == nullptr) continue;
    const auto get_version = reinterpret_cast<GetVersionFunction>(dlsym(library, "_GetVersion"));
    // Both exports must exist, though _GetName is not called here.
    if (dlsym(library, "_GetName") == nullptr || get_version == nullptr) {
      dlclose(library);
      continue;
    }
    // Accepted libraries stay loaded until the program ends.
    const char* version = get_version();
    const std::string shown = version != nullptr ? std::string(version, strnlen(version, kVersionShown)) : "";
    const int row = list_.InsertItem(name);
    list_.SetItemText(row, 1, shown);
  }
  closedir(dir);
}

}  // namespace velmora
