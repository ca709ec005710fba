/*
 * Reads module and channel records in place and hands out the fields the module libraries need.
 * Payload checks a node's level and record size, and the three readers bound their copies and
 * pointers by the byte count it returns. MatchIndexedName stands apart: it takes a name already
 * read and turns it into an index below a given count. Nothing is kept between calls.
 */
#include "module_config.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/io_config.h"
#include "foundation/io_node_access.h"

namespace velmora::modules {
namespace {

// ModuleConfig: u16 address, series, kind, model, version (16 bytes each),
// then the parameter text.
constexpr uint32_t kModelField = 2 + 2 * kConfigTextSize;
// With 16-byte texts this is byte 66, and the model field above starts at byte 34.
constexpr uint32_t kParameterText = 2 + 4 * kConfigTextSize;
// ChannelConfig: name, text (16 bytes each), u32 code, then the parameter text.
constexpr uint32_t kChannelParameterText = 2 * kConfigTextSize + 4;

// The payload and its size within the record.
const uint8_t* Payload(Vmdb* engine, const void* node, uint16_t level, uint32_t* size) {
  const IoConfigRecord* record = IoNodeRecord(engine, node);
  const uint8_t* payload = IoNodePayload(engine, node);
  // Both pointers are tested before the level, which is read through the record.
  if (record == nullptr || payload == nullptr || record->level != level) return nullptr;
  const auto offset = static_cast<uint32_t>(payload - reinterpret_cast<const uint8_t*>(record));
  // The subtraction that follows is unsigned, so a size below the offset would wrap to a huge
  // payload size.
  if (record->size < offset) return nullptr;
  *size = record->size - offset;
  return payload;
}

}  // namespace

bool ReadModuleConfig(Vmdb* engine, const void* node, ModuleConfigView* out) {
  *out = ModuleConfigView{};
  uint32_t size = 0;
  const uint8_t* payload = Payload(engine, node, kIoLevelSubGroup, &size);
  // A payload of exactly 66 bytes passes and gives an empty parameter text.
  if (payload == nullptr || size < kParameterText) return false;
  // Low byte first, so the bytes 05 01 give 0x0105, or 261; joining single bytes needs no
  // alignment.
  out->address = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
  // The field may fill all 16 bytes; the 17th keeps the NUL from the reset above.
  std::memcpy(out->model, payload + kModelField, kConfigTextSize);
  // This points into the record, so the view's parameters last only as long as the record does.
  out->parameters = reinterpret_cast<const char*>(payload + kParameterText);
  out->parameters_size = size - kParameterText;
  return true;
}

std::string_view ChannelName(Vmdb* engine, const void* node, char (&name)[kConfigTextSize + 1]) {
  std::memset(name, 0, sizeof name);
  uint32_t size = 0;
  const uint8_t* payload = Payload(engine, node, kIoLevelChannel, &size);
  if (payload == nullptr) return {};
  std::memcpy(name, payload, size < kConfigTextSize ? size : kConfigTextSize);
  // The returned view ends at the first NUL and refers to the caller's array, not to the record.
  return name;
}

void ChannelParameterText(Vmdb* engine, const void* node, char* text, uint32_t size) {
  if (size == 0) return;
  std::memset(text, 0, size);
  uint32_t payload_size = 0;
  const uint8_t* payload = Payload(engine, node, kIoLevelChannel, &payload_size);
  if (payload == nullptr || payload_size <= kChannelParameterText) return;
  const auto* start = reinterpret_cast<const char*>(payload + kChannelParameterText);
  const uint32_t available = payload_size - kChannelParameterText;
  // One byte is kept for the NUL: with a size of 128 and 200 bytes available, at most 127 are
  // copied.
  std::memcpy(text, start, strnlen(start, available < size - 1 ? available : size - 1));
}

bool MatchIndexedName(std::string_view name, const char* pattern, uint32_t count, uint32_t* index) {
  // The pattern is a literal, blanks and "%d", as sscanf reads it: the blank
  // takes any run of white space, and so does %d before its sign.
  const std::string_view form(pattern);
  const size_t number_at = form.find("%d");
  if (number_at == std::string_view::npos) return false;
  // For "AI %d" the literal becomes "AI"; the name "AI 07" then leaves " 07", which gives index 7.
  std::string_view literal = form.substr(0, number_at);
  while (!literal.empty() && literal.back() == ' ') literal.remove_suffix(1);
  if (name.substr(0, literal.size()) != literal) return false;
  // strtoll needs a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string rest(name.substr(literal.size()));
  const char* start = rest.c_str();
  char* end = nullptr;
  const long long number = std::strtoll(start, &end, 10);
  if (end == start) return false;
  // The sign is tested before the cast; a count of 8 accepts 0 to 7.
  if (number < 0 || static_cast<unsigned long long>(number) >= count) return false;
  *index = static_cast<uint32_t>(number);
  return true;
}

}  // namespace velmora::modules
