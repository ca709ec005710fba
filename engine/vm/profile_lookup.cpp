/*
 * Finds one setting, first in the parameter store and then in a profile file, and falls back to
 * the key itself. The file search is two calls on one open handle: FindProfileSection leaves the
 * file just behind the header, and FindProfileKey reads on from there, so their order matters.
 */
#include "vm/profile_lookup.h"

#include <cstring>

#include "foundation/number_text.h"
#include "foundation/type_code.h"
#include "vm/param_store.h"

namespace velmora {
namespace {

constexpr uint32_t kLineSize = 255;
constexpr size_t kValueSize = 256;

// The line starts, from `at`, with `name` (case-blind) followed by `after`.
bool NameAt(const char* line, size_t line_length, size_t at, const char* name, char after) {
  const size_t n = std::strlen(name);
  // Keeps the read of the closing character inside the line and the name's length within 16 bits.
  // For "[Net]", at 1 and n 3 give 4, below the length 5.
  if (at + n >= line_length || n > kLineSize) return false;
  return CompareNoCaseN(line + at, name, static_cast<uint16_t>(n)) == 0 && line[at + n] == after;
}

// The size must be at least 1, since size - 1 would wrap at 0.
void CopyCut(char* out, size_t size, const char* text) {
  const size_t length = strnlen(text, size - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

int FindProfileSection(FileHandle file, const char* section) {
  char line[kLineSize + 1];
  while (FileEof(file) == 0) {
    const uint32_t length = FileReadLine(file, line, kLineSize);
    if (length > 0 && line[0] == '[' && NameAt(line, length, 1, section, ']')) return 1;
  }
  return 0;
}

int FindProfileKey(FileHandle file, const char* key, char* value) {
  char line[kLineSize + 1];
  for (;;) {
    if (FileEof(file) != 0) return 0;
    uint32_t length = FileReadLine(file, line, kLineSize);
    // The next header ends the section, so a key of a later section is not taken.
    if (length > 0 && line[0] == '[') return 0;
    if (!NameAt(line, length, 0, key, '=')) continue;
    const size_t start = std::strlen(key) + 1;
    if (length > start && line[length - 1] == '\r') --length;
    // "Key=abc" has length 7 and start 4, so 3 characters are copied; "Key=" gives an empty value
    // that still counts as found.
    const size_t count = length > start ? length - start : 0;
    std::memcpy(value, line + start, count);
    value[count] = '\0';
    return 1;
  }
}

int ProfileLookup(Vmdb* vmdb, const char* file_path, const char* section, const char* key, char* output,
                  uint16_t output_size) {
  if (key == nullptr) key = "";
  if (section == nullptr) section = "";
  const char* result = key;
  char value[kValueSize];
  int found = 0;

  const ParamTree* tree = GetParamTree(vmdb);
  if (tree != nullptr && key[0] == '/') {
    const ParamNode* node = FindParamNode(tree, key);
    // A node of another type does not count as found, and the search goes on in the file.
    const char* text = node != nullptr && node->type() == kTypeString ? GetParamString(tree, node) : nullptr;
    if (text != nullptr) {
      CopyCut(value, sizeof value, text);
      result = value;
      found = 1;
    }
  }
  if (found == 0 && file_path != nullptr) {
    const FileHandle file = FileOpen(file_path, 0);
    if (file != 0) {
      if (FindProfileSection(file, section) != 0 && FindProfileKey(file, key, value) != 0) {
        result = value;
        found = 1;
      }
      FileClose(file);
    }
  }
  if (output != nullptr && output_size != 0) CopyCut(output, output_size, result);
  return found;
}

}  // namespace velmora
