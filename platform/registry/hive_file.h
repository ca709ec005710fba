#pragma once
// The hive file: a text the registry is kept in between runs.
//
//   velmora registry 1
//   [HARDWARE\MODULETYPE]
//   <TAB>HWID<TAB>1<TAB>54005100320000000
//
// A line in brackets names a key by its path (UTF-8, components separated
// by backslashes); each value line under it holds the value's name (UTF-8),
// its type in decimal and its bytes in hexadecimal. Names hold no control
// characters, paths no empty component.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::registry {

struct HiveValue {
  std::string name;  // as written, UTF-8
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct HiveKey {
  std::string path;  // as written, UTF-8
  // By folded name.
  std::map<std::string, HiveValue> values;
};

// By folded path.
using HiveData = std::map<std::string, HiveKey>;

// ASCII letters in lower case: names compare without regard to letter case.
std::string Fold(std::string_view name);
// True for a name without control characters (and without a backslash when
// `component`), at most 255 bytes.
bool ValidName(std::string_view name, bool component);
// The path with empty components dropped; false when a component is invalid.
bool NormalisePath(std::string_view path, std::string* normal);

// False for a text that is not a hive file; `hive` then holds nothing.
bool ParseHive(std::string_view text, HiveData* hive);
std::string WriteHive(const HiveData& hive);

}  // namespace velmora::registry
