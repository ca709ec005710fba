// The registry made persistent.
#include <cwchar>

#include "kovsdk/kovsdk.h"
#include "registry/registry.h"

extern "C" {

int32_t kov_RegSave(const wchar_t* root) {
  // The comparison is exact and case-sensitive; any other root, or null, returns 0 without saving.
  if (root == nullptr || std::wcscmp(root, L"HKEY_LOCAL_MACHINE") != 0) return 0;
  return velmora::registry::Save(velmora::registry::Root::kLocalMachine) ? 1 : 0;
}

}  // extern "C"
