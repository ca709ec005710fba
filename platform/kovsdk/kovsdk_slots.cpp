// The SDK's slot functions on the simulated backplane.
#include <cstring>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_backplane_state.h"

namespace {

using kovsim::BackplaneAccess;
using kovsim::SlotState;

constexpr char kInvalidSlot[] = "Invalid slot";
// Success is 0 for the module name but 1 for the digital calls.
constexpr int32_t kNameGiven = 0;
constexpr int32_t kSlotBeyondBackplane = 1;
constexpr int32_t kDigitalDone = 1;
constexpr int32_t kDigitalFailed = 0;

// A shift by 32 would be undefined for a 32-bit value, hence the separate case. Mask(8) is 0xFF,
// Mask(0) is 0.
uint32_t Mask(uint32_t count) { return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1; }

// The card in the slot, when there is one that digital calls reach.
SlotState* DigitalCard(const BackplaneAccess& b, uint32_t unit, uint32_t slot, uint32_t count) {
  // Slot gives null beyond the array, while length is the size of the backplane as configured, so
  // both are checked. The caller must have made sure that the backplane is there.
  SlotState* s = b.Slot(slot);
  if (s == nullptr || unit != 0 || count > 32 || slot >= b->length || s->in_place == 0) return nullptr;
  return s;
}

// One digital call: an injected answer, or the work on the card; logged
// with the word read or written.
template <class Work>
int32_t DigitalCall(const char* function, uint32_t unit, uint32_t slot, uint32_t count, Work work) {
  // Held to the end of the call, so that the rule, the work on the card and the log entry form one
  // step for other threads and processes.
  BackplaneAccess b;
  if (b.get() == nullptr) return kDigitalFailed;
  const auto slot_number = static_cast<int32_t>(slot);
  int32_t result = kDigitalFailed;
  uint32_t word = 0;
  const bool injected = kovsim::TakeInjectedAnswer(b.get(), function, slot_number, &result);
  // An injected answer bypasses the card and all argument checks: outputs stay unchanged, the
  // caller's word is not written, and the log shows 0 for it.
  if (!injected) {
    SlotState* card = DigitalCard(b, unit, slot, count);
    result = card != nullptr && work(card, word) ? kDigitalDone : kDigitalFailed;
  }
  // Failed calls are logged as well, with word 0 when no card was reached.
  kovsim::AppendCall(b.get(), function, slot_number, count, word, result, injected);
  return result;
}

}  // namespace

extern "C" {

// An empty slot within the backplane is still a success, with "Invalid slot" as the name; only a
// slot beyond it answers 1. With an injected answer the name buffer is left as it was, even if
// that answer is 0. A null name returns before the lock and leaves no log entry.
int32_t kov_GetModuleName(uint8_t slot, char* name) {
  if (name == nullptr) return -1;
  BackplaneAccess b;
  if (b.get() == nullptr) return kSlotBeyondBackplane;
  int32_t result = kSlotBeyondBackplane;
  const bool injected = kovsim::TakeInjectedAnswer(b.get(), "kov_GetModuleName", slot, &result);
  const SlotState* s = b.Slot(slot);
  if (!injected && s != nullptr && slot < b->length) {
    if (s->in_place != 0) {
      // Copies the whole array, not just the text, so the caller's buffer must hold
      // KOVSIM_MODEL_SIZE bytes.
      std::memcpy(name, s->model, sizeof s->model);
    } else {
      std::memcpy(name, kInvalidSlot, sizeof kInvalidSlot);
    }
    result = kNameGiven;
  }
  kovsim::AppendCall(b.get(), "kov_GetModuleName", slot, 0, 0, result, injected);
  return result;
}

// -1 stands both for no slot chosen yet and for no backplane at all.
int32_t kovsim_SelectedSlot(void) {
  BackplaneAccess b;
  return b.get() != nullptr ? b->selected_slot : -1;
}

int32_t kov_ReadDI(uint32_t unit, uint32_t slot, uint32_t count, uint32_t* bits) {
  return DigitalCall("kov_ReadDI", unit, slot, count, [&](SlotState* card, uint32_t& word) {
    // Checked inside the work so that a call with a null pointer fails but is still logged.
    if (bits == nullptr) return false;
    word = *bits = card->inputs & Mask(count);
    return true;
  });
}

int32_t kov_ReadDO(uint32_t unit, uint32_t slot, uint32_t count, uint32_t* bits) {
  return DigitalCall("kov_ReadDO", unit, slot, count, [&](SlotState* card, uint32_t& word) {
    if (bits == nullptr) return false;
    word = *bits = card->outputs & Mask(count);
    return true;
  });
}

int32_t kov_WriteDO(uint32_t unit, uint32_t slot, uint32_t count, uint32_t bits) {
  return DigitalCall("kov_WriteDO", unit, slot, count, [&](SlotState* card, uint32_t& word) {
    // Replaces the whole output word: count 4 with bits 0x1F stores 0x0F, and outputs from bit 4
    // up become 0.
    word = card->outputs = bits & Mask(count);
    return true;
  });
}

// A slot beyond the backplane leaves the selection as it was, yet the call is logged. The inner
// block ends the access first, so this function no longer holds the lock when it calls
// kovsim_LogCall.
void kov_ChangeSlot(uint8_t slot) {
  {
    BackplaneAccess b;
    if (b.get() != nullptr && slot < b->length) b->selected_slot = slot;
  }
  kovsim_LogCall("kov_ChangeSlot", slot, 0, 0, 0, 0);
}

}  // extern "C"
