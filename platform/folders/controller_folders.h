#pragma once
// The controller's absolute folders ("\Windows\Desktop\Velmora.lnk") live on
// this machine under one root folder: the setting VELMORA_CONTROLLER_ROOT in
// the environment, else "$HOME/.velmora/controller".
#include <string>

namespace velmora {

std::string ControllerRoot();
// The root a process with these two environment values uses (either may be
// null): the same rule for this process and for others.
std::string ControllerRootFor(const char* root_setting, const char* home);
// The native path of a controller path, or "" when the path leaves the root
// (a ".." part). Missing folders on the way are created.
std::string ControllerPath(const char* controller_path);

}  // namespace velmora
