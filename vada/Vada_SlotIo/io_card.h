#pragma once
// The card classes' common ground: the interface the entry calls, the card
// states, the status channels and the slot check that every class but
// NullCard shares. A card object lives from the open that made it to the
// close of the same root and is touched only under the entry's DriverLock.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "foundation/io_config.h"
#include "foundation/io_node_access.h"
#include "slot_records.h"

namespace velmora::vada {

enum CardState : uint32_t {
  kCardInOrder = 0,
  kCardSlotCheckFailed = 1,   // no card, or a card of another model
  kCardInitFailed = 2,        // the card library's initialisation failed
  kCardWriteDoFailed = 256,
  kCardReadDiFailed = 257,
  kCardWriteAoFailed = 258,
  kCardReadAiFailed = 259,
};

// The entry calls Configure once, right after the factory made the card, a
// Cycle per exchange, and at close Close and then the destructor. The VMDB
// is handed in because the node functions resolve the tree through it.
class IoCard {
 public:
  virtual ~IoCard() = default;
  virtual uint16_t Configure(Vmdb* vmdb, CardNode* node) = 0;
  virtual uint16_t Cycle(Vmdb* vmdb, CardNode* node) = 0;
  virtual void Close(CardNode* node) = 0;
};

// A status channel (kind 4) below a card: present (0x400), the detected model
// (0x401) and the state (0x402); other indexes are kept and never written.
struct StatusChannel {
  const IoConfigRecord* record;
  ChannelNode* node;
  uint32_t code;
};

// A bound channel of a card: its record, node and index (code & 0xFF).
struct CardChannel {
  const IoConfigRecord* record;
  ChannelNode* node;
  int32_t index;
};

// True for a record that exists and is a channel's.
inline bool IsChannelRecord(const IoConfigRecord* record) {
  return record != nullptr && record->level == kIoLevelChannel;
}

// What every class that checks its slot keeps: slot, presence, state, the
// model the slot reported, and the status channels.
class SlotCard : public IoCard {
 public:
  uint32_t slot() const { return slot_; }
  uint8_t present() const { return present_; }
  uint32_t state() const { return state_; }
  const char* detected_model() const { return detected_model_; }

 protected:
  // The model name of the slot into detectedModel; true when it is one of
  // the accepted texts (a null one matches nothing). Otherwise the state
  // becomes 1, and an empty name or "Invalid slot" also clears present and
  // the detected model.
  bool CheckSlotAgainst(std::initializer_list<const char*> accepted);
  // The first steps of every Configure: the slot from the node, state 0, the
  // slot check, and on failure the no-card or mismatch trace naming
  // `requirement`. The check's result.
  bool ConfigureSlot(const CardNode* node, std::initializer_list<const char*> accepted, const char* requirement);
  // Walks the channel nodes below the card node, fills each ChannelNode and
  // keeps the status channels; every other channel goes to `bind` with its
  // record, node and code.
  template <class Bind>
  void BindChannels(Vmdb* vmdb, CardNode* node, Bind bind);
  // Writes the status channels as present, detectedModel and state now stand.
  void WriteStatusChannels(Vmdb* vmdb) const;
  void ReleaseStatusChannels() { status_.clear(); }

  uint32_t slot_ = 0;
  uint8_t present_ = 0;
  uint32_t state_ = kCardInOrder;
  char detected_model_[256] = {};

 private:
  std::vector<StatusChannel> status_;
};

template <class Bind>
void SlotCard::BindChannels(Vmdb* vmdb, CardNode* node, Bind bind) {
  for (void* area = IoNodeFirstChild(vmdb, node); area != nullptr; area = IoNodeNextSibling(vmdb, area)) {
    auto* channel = static_cast<ChannelNode*>(area);
    ReadChannelConfig(channel, NodePayload(vmdb, area));
    const IoConfigRecord* record = IoNodeRecord(vmdb, area);
    if ((channel->code & kKindMask) == kKindStatus) {
      status_.push_back({record, channel, channel->code});
    } else {
      bind(record, channel, channel->code);
    }
  }
}

}  // namespace velmora::vada
