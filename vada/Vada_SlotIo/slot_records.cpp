/*
 * Turns the configuration payload of a card or channel node into the node's fixed fields.
 * NodePayload finds the payload and how many bytes of its record remain, and the two Read
 * functions pick fields from that window through CopyBounded and TextAt. Both helpers stop at the
 * window's size, so a short record gives zeros or a shorter text.
 */
#include "slot_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/json_value.h"
#include "foundation/io_node_access.h"

namespace velmora::vada {
namespace {

int32_t slot_offset = 0;

// Copies `count` bytes from `at` of the payload, zero-filling what the record
// does not hold.
void CopyBounded(void* to, Payload from, uint32_t at, uint32_t count) {
  std::memset(to, 0, count);
  if (at >= from.size) return;
  // The subtraction cannot wrap, as at < size holds here. With size 40 and at 36, a 16-byte field
  // receives 4 bytes and keeps 12 zeros.
  std::memcpy(to, from.bytes + at, std::min(count, from.size - at));
}

// The NUL-terminated text from `at`, ended by the record when it has no NUL.
std::string_view TextAt(Payload from, uint32_t at) {
  if (at >= from.size) return {};
  const auto* text = reinterpret_cast<const char*>(from.bytes + at);
  const size_t room = from.size - at;
  const void* nul = std::memchr(text, '\0', room);
  return {text, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : room};
}

}  // namespace

Payload NodePayload(Vmdb* vmdb, const void* area) {
  const IoConfigRecord* record = IoNodeRecord(vmdb, area);
  const uint8_t* payload = IoNodePayload(vmdb, area);
  if (record == nullptr || payload == nullptr) return {};
  const auto offset = static_cast<uint32_t>(payload - reinterpret_cast<const uint8_t*>(record));
  return {payload, record->size - offset};
}

void ReadCardConfig(CardNode* node, Payload config) {
  CopyBounded(&node->slot, config, kModuleSlot, sizeof node->slot);
  char* const texts[] = {node->series, node->kind, node->model, node->version};
  // The fields start at 2, 18, 34 and 50 and end at 66, where the parameter text begins. A text
  // that fills all 16 bytes is stored without a NUL.
  for (uint32_t i = 0; i < 4; ++i) CopyBounded(texts[i], config, kModuleSeries + i * kConfigTextSize, kConfigTextSize);
  node->module_id = ModuleIdFromParameters(TextAt(config, kModuleParameters));
}

void ReadChannelConfig(ChannelNode* node, Payload config) {
  CopyBounded(node->name, config, 0, kConfigTextSize);
  CopyBounded(node->text, config, kConfigTextSize, kConfigTextSize);
  CopyBounded(&node->code, config, kChannelCode, sizeof node->code);
  const std::string_view parameters = TextAt(config, kChannelParameters);
  // Points into the payload itself, so the record must outlive the node's use of it. A payload
  // that ends before byte 36 gives a null pointer and length 0.
  node->parameters = parameters.data();
  node->parameters_length = static_cast<uint32_t>(parameters.size());
}

uint32_t ModuleIdFromParameters(std::string_view text) {
  JsonObject parameters;
  if (!JsonParseObjectText(text, parameters)) return 0;
  const JsonValue* id = parameters.Find("module_id");
  if (id == nullptr || !id->IsNumber()) return 0;
  const double number = id->Number();
  // Must come before the cast, which is undefined for a double outside the uint32_t range.
  // 4294967295.9 passes and is cut to 4294967295; -0.5 is refused.
  if (!std::isfinite(number) || number < 0.0 || number >= 4294967296.0) return 0;
  return static_cast<uint32_t>(number);
}

int32_t SlotOffset() { return slot_offset; }
void SetSlotOffset(int32_t offset) { slot_offset = offset; }

}  // namespace velmora::vada
