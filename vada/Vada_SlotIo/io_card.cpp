/*
 * Compares the model name the SDK reports for a slot with the accepted ones and publishes the
 * result. CheckSlotAgainst fills the detected model, the presence flag and, on failure, the state;
 * ConfigureSlot runs it at open and traces a failure, and WriteStatusChannels copies the three
 * members to the variables.
 */
#include "io_card.h"

#include <cstring>

#include "common/driver_trace.h"
#include "foundation/io_node_access.h"
#include "kovsdk/kovsdk.h"

namespace velmora::vada {
namespace {

constexpr char kInvalidSlot[] = "Invalid slot";
constexpr uint32_t kStatusPresent = 0x400;
constexpr uint32_t kStatusModel = 0x401;
constexpr uint32_t kStatusState = 0x402;

}  // namespace

bool SlotCard::CheckSlotAgainst(std::initializer_list<const char*> accepted) {
  char name[256];
  // The call's result is not used: a call that writes nothing leaves an empty name, which counts
  // as no card.
  std::memset(name, 0, sizeof name);
  kov_GetModuleName(static_cast<uint8_t>(slot_), name);
  name[sizeof name - 1] = '\0';
  std::memcpy(detected_model_, name, sizeof detected_model_);
  present_ = 1;
  for (const char* text : accepted) {
    // A match leaves the state as it was; resetting an earlier failure is up to the caller.
    if (text != nullptr && std::strcmp(detected_model_, text) == 0) return true;
  }
  if (detected_model_[0] == '\0' || std::strcmp(detected_model_, kInvalidSlot) == 0) {
    present_ = 0;
    detected_model_[0] = '\0';
  }
  state_ = kCardSlotCheckFailed;
  return false;
}

bool SlotCard::ConfigureSlot(const CardNode* node, std::initializer_list<const char*> accepted,
                             const char* requirement) {
  slot_ = node->slot;
  state_ = kCardInOrder;
  if (CheckSlotAgainst(accepted)) return true;
  // The open walk took the offset off the slot; adding it back names the configured one. With
  // offset 1, configured slot 3 is kept as 2 and traced as 3.
  const auto configured = static_cast<int32_t>(slot_ + static_cast<uint32_t>(SlotOffset()));
  if (detected_model_[0] == '\0') {
    DriverTracePrintf("[KOV IO] ERROR: Slot %d There are no module cards.", configured);
  } else {
    DriverTracePrintf(
        "[KOV IO] ERROR: Slot %d module model does not match. Requirement module card = %s, Detect installed "
        "module cards = %s",
        configured, requirement, detected_model_);
  }
  return false;
}

void SlotCard::WriteStatusChannels(Vmdb* vmdb) const {
  for (const StatusChannel& status : status_) {
    if (!IsChannelRecord(status.record)) continue;
    switch (status.code) {
      case kStatusPresent:
        IoChannelSetBool(vmdb, status.node, present_);
        break;
      case kStatusModel:
        // The text ends at index 255 at the latest, so its length fits the 8 bits.
        IoChannelSetString(vmdb, status.node, detected_model_,
                           static_cast<uint8_t>(std::strlen(detected_model_)));
        break;
      case kStatusState:
        IoChannelSetUdint(vmdb, status.node, state_);
        break;
      default:
        break;
    }
  }
}

}  // namespace velmora::vada
