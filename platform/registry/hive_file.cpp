/*
 * Turns hive text into a map of keys and back. ParseHive reads line by line: a bracketed line
 * selects the key that the value lines after it fill, and the first bad line empties the result.
 * Map keys are folded names while each entry keeps its written spelling, so lookups ignore case
 * and WriteHive still writes the original. Since the maps are ordered, the written text does not
 * depend on the order of insertion.
 */
#include "registry/hive_file.h"

#include <cstdlib>

#include "text/hex_digit.h"

namespace velmora::registry {
namespace {

constexpr std::string_view kHeader = "velmora registry 1";
constexpr size_t kMaxName = 255;

bool HexByte(char high, char low, uint8_t* byte) {
  const int h = HexDigitValue(high), l = HexDigitValue(low);
  if (h < 0 || l < 0) return false;
  *byte = static_cast<uint8_t>(h << 4 | l);
  return true;
}

bool ParseType(std::string_view text, uint32_t* type) {
  // Ten digits hold the largest type, 4294967295, and keep the 64-bit sum from overflowing;
  // 4294967296 also has ten and is refused by the range check after the loop.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *type = static_cast<uint32_t>(value);
  return true;
}

// "<TAB>name<TAB>type<TAB>hex"
bool ParseValue(std::string_view line, HiveValue* value) {
  // The caller has checked that the line begins with a tab.
  line.remove_prefix(1);
  const size_t first = line.find('\t');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find('\t', first + 1);
  if (second == std::string_view::npos) return false;
  value->name = std::string(line.substr(0, first));
  // An empty name passes, so a key may hold one unnamed value.
  if (!ValidName(value->name, false)) return false;
  if (!ParseType(line.substr(first + 1, second - first - 1), &value->type)) return false;
  const std::string_view hex = line.substr(second + 1);
  if (hex.size() % 2 != 0) return false;
  value->data.resize(hex.size() / 2);
  for (size_t i = 0; i < value->data.size(); ++i) {
    if (!HexByte(hex[2 * i], hex[2 * i + 1], &value->data[i])) return false;
  }
  return true;
}

}  // namespace

std::string Fold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool ValidName(std::string_view name, bool component) {
  if (name.size() > kMaxName) return false;
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control
    // character test.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || (component && c == '\\')) return false;
  }
  return true;
}

bool NormalisePath(std::string_view path, std::string* normal) {
  normal->clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // Skipping empty parts makes \a\\b into a\b; a path that is empty or only backslashes becomes
    // the empty path, which still counts as valid.
    if (!part.empty()) {
      if (!ValidName(part, true)) return false;
      if (!normal->empty()) *normal += '\\';
      *normal += part;
    }
    start = end + 1;
  }
  return true;
}

bool ParseHive(std::string_view text, HiveData* hive) {
  hive->clear();
  const size_t first_end = text.find('\n');
  // Without a line break substr takes the whole text, so the header alone is a valid, empty hive.
  if (text.substr(0, first_end) != kHeader) return false;
  size_t start = first_end == std::string_view::npos ? text.size() : first_end + 1;
  HiveKey* current = nullptr;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string path;
      if (!NormalisePath(line.substr(1, line.size() - 2), &path)) {
        hive->clear();
        return false;
      }
      // A key named twice keeps its earlier values and takes the later spelling. Map nodes do not
      // move, so current stays valid as keys are added.
      HiveKey& key = (*hive)[Fold(path)];
      key.path = path;
      current = &key;
      continue;
    }
    HiveValue value;
    if (line.front() != '\t' || current == nullptr || !ParseValue(line, &value)) {
      hive->clear();
      return false;
    }
    // The name is folded before the assignment moves the value away. Of two values with the same
    // folded name, the later one wins.
    current->values[Fold(value.name)] = std::move(value);
  }
  return true;
}

std::string WriteHive(const HiveData& hive) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kHeader);
  text += '\n';
  for (const auto& [folded, key] : hive) {
    text += '[' + key.path + "]\n";
    for (const auto& [name, value] : key.values) {
      text += '\t' + value.name + '\t' + std::to_string(value.type) + '\t';
      for (uint8_t b : value.data) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
      }
      text += '\n';
    }
  }
  return text;
}

}  // namespace velmora::registry
