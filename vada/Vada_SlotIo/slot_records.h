#pragma once
// The slot forms of the configuration payloads this driver reads, and the
// private node areas it keeps in the 256 bytes the engine reserves for each
// card and channel node. Payloads lie in the running code image and are read
// only within their record; texts are bounded by their fields and the record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/io_config.h"

namespace velmora {
struct Vmdb;
}

namespace velmora::vada {

class IoCard;

constexpr uint32_t kNodeAreaSize = 256;
constexpr uint32_t kConfigTextSize = 16;

// ModuleConfig (level-3 payload): u16 slot, series, kind, model, version
// (16 bytes each), then the NUL-terminated parameter text.
constexpr uint32_t kModuleSlot = 0;
constexpr uint32_t kModuleSeries = 2;
constexpr uint32_t kModuleParameters = 66;

// ChannelConfig (level-4 payload): name, text (16 bytes each), u32 code, then
// the NUL-terminated parameter text.
constexpr uint32_t kChannelCode = 32;
constexpr uint32_t kChannelParameters = 36;

// Channel kinds (code & 0xF00) and the index (code & 0xFF).
constexpr uint32_t kKindMask = 0xF00;
constexpr uint32_t kIndexMask = 0xFF;
constexpr uint32_t kKindDigitalInput = 0x000;
constexpr uint32_t kKindDigitalOutput = 0x100;
constexpr uint32_t kKindAnalogInput = 0x200;
constexpr uint32_t kKindAnalogOutput = 0x300;
constexpr uint32_t kKindStatus = 0x400;

// The card node. The card pointer is a native pointer of this process (the
// engine zero-fills the areas at every build), so it sits at 80, 8-aligned,
// where it has room.
struct CardNode {
  uint32_t module_id;  // from "module_id"; 0 when the text gives none
  uint16_t slot;       // configured slot; for a slot card reduced by the slot offset
  char series[kConfigTextSize];
  char kind[kConfigTextSize];
  char model[kConfigTextSize];
  char version[kConfigTextSize];
  uint8_t unused70[10];
  IoCard* card;  // null when the node has no card object
  uint8_t unused88[kNodeAreaSize - 88];
};
static_assert(sizeof(CardNode) == kNodeAreaSize);
static_assert(offsetof(CardNode, slot) == 4);
static_assert(offsetof(CardNode, series) == 6);
static_assert(offsetof(CardNode, kind) == 22);
static_assert(offsetof(CardNode, model) == 38);
static_assert(offsetof(CardNode, version) == 54);
static_assert(offsetof(CardNode, card) == 80);

// The channel node. The parameter text stays in the code image; its address
// sits at 40 (8-aligned) and, since the record need not end it with a NUL,
// its length beside it.
struct ChannelNode {
  char name[kConfigTextSize];
  char text[kConfigTextSize];
  uint32_t code;
  uint32_t unused36;
  const char* parameters;
  uint32_t parameters_length;
  uint8_t unused52[kNodeAreaSize - 52];
};
static_assert(sizeof(ChannelNode) == kNodeAreaSize);
static_assert(offsetof(ChannelNode, code) == 32);
static_assert(offsetof(ChannelNode, parameters) == 40);
static_assert(offsetof(ChannelNode, parameters_length) == 48);

// A 16-byte text field up to its NUL or its end.
inline std::string_view FieldText(const char (&field)[kConfigTextSize]) {
  size_t n = 0;
  while (n < kConfigTextSize && field[n] != '\0') ++n;
  return {field, n};
}

inline std::string_view ChannelParameters(const ChannelNode* node) {
  return node->parameters != nullptr ? std::string_view(node->parameters, node->parameters_length)
                                     : std::string_view();
}

// A node's payload and its byte count within the record; {null, 0} when the
// node has none.
struct Payload {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
};
Payload NodePayload(Vmdb* vmdb, const void* area);

// Fills the card node from its ModuleConfig: slot, the four texts, and the
// module id from the parameter text.
void ReadCardConfig(CardNode* node, Payload config);
// Fills the channel node from its ChannelConfig.
void ReadChannelConfig(ChannelNode* node, Payload config);
// "module_id" of a parameter text that is a JSON object, when it is a finite
// number in 0..4294967295 (the fraction cut off); 0 otherwise.
uint32_t ModuleIdFromParameters(std::string_view text);

// The library-wide slot offset: set by the slot probe of every served open,
// subtracted from a card's configured slot, added back in traces.
int32_t SlotOffset();
void SetSlotOffset(int32_t offset);

}  // namespace velmora::vada
