#pragma once
// The names a cabinet gives its entries ("FB\Function.dll") become paths
// below the folder it is unpacked into, and nowhere else.
#include <string>
#include <string_view>

namespace velmora {

// The longest entry name a cabinet holds, in bytes.
constexpr size_t kMaxCabinetName = 255;

// The relative path ("FB/Function.dll") an entry name stands for, both
// separators counting. False for a name that is empty, longer than
// kMaxCabinetName, absolute ("\x", "/x", "C:x"), with an empty, "." or ".."
// part, or with a control character; `path` is then empty.
bool CabinetEntryPath(std::string_view name, std::string* path);

}  // namespace velmora
