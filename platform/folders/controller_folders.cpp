/*
 * Maps a controller path onto a native path by splitting it at either separator and appending its
 * parts to the root, which is looked up in the environment on each call.
 */
#include "folders/controller_folders.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace velmora {

std::string ControllerRoot() { return ControllerRootFor(std::getenv("VELMORA_CONTROLLER_ROOT"), std::getenv("HOME")); }

std::string ControllerRootFor(const char* root_setting, const char* home) {
  if (root_setting != nullptr && *root_setting != 0) return root_setting;
  return std::string(home != nullptr && *home != 0 ? home : "/tmp") + "/.velmora/controller";
}

std::string ControllerPath(const char* controller_path) {
  std::filesystem::path path(ControllerRoot());
  // Both separators count, as on the controller.
  std::string text(controller_path);
  for (char& c : text) {
    // With no slash left in a part, appending it cannot replace the root, as an absolute part
    // would.
    if (c == '/') c = '\\';
  }
  std::string part;
  std::istringstream parts(text);
  while (std::getline(parts, part, '\\')) {
    if (part == "..") return "";
    // A leading separator yields an empty first part.
    if (part.empty() || part == ".") continue;
    path /= part;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  return path.string();
}

}  // namespace velmora
