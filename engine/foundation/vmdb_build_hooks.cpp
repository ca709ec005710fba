/*
 * Keeps one process-wide copy of the hook table; installing replaces it whole.
 */
#include "foundation/vmdb_build_hooks.h"

namespace velmora {
namespace {
VmdbBuildHooks installed;
}

const VmdbBuildHooks& BuildHooks() { return installed; }
void InstallBuildHooks(const VmdbBuildHooks& hooks) { installed = hooks; }

}  // namespace velmora
