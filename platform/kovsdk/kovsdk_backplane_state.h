#pragma once
// The backplane's live state as it lies in the mapped file, and the access
// that the SDK's slot functions and the control functions share. Internal to
// the SDK stand-in.
#include <pthread.h>

#include <cstdint>

#include "kovsdk/kovsdk_backplane.h"

namespace kovsim {

constexpr uint32_t kBackplaneMagic = 0x5042564B;  // "KVBP"
constexpr uint32_t kBackplaneVersion = 2;
constexpr uint32_t kDefaultBackplaneLength = 9;
constexpr uint32_t kFunctionNameSize = 40;
constexpr uint32_t kMaxRules = 32;
constexpr uint32_t kLogEntries = 1024;

struct SlotState {
  char model[KOVSIM_MODEL_SIZE];  // the card that is or was in the slot; empty: none
  uint32_t in_place;              // 1 while the card is in the slot
  uint32_t inputs;
  uint32_t outputs;
  uint32_t words[KOVSIM_SLOT_WORDS];
};

struct InjectionRule {
  char function[kFunctionNameSize];  // empty: unused
  int32_t slot;                      // -1: any
  uint32_t remaining;
  int32_t result;
};

struct CallEntry {
  char function[kFunctionNameSize];
  int32_t slot;
  uint32_t a;
  uint32_t b;
  int32_t result;
  uint32_t injected;
};

// Every process that maps the file sees this layout; the mutex is shared
// between processes and robust, so a process killed inside a call does not
// leave the backplane locked.
struct Backplane {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  pthread_mutex_t lock;
  uint32_t length;
  int32_t selected_slot;  // the slot the backplane line reaches; -1: none yet
  SlotState slots[KOVSIM_MAX_SLOTS];
  InjectionRule rules[kMaxRules];
  uint64_t calls;  // calls logged since the log was cleared
  CallEntry log[kLogEntries];
};

// Holds the backplane's lock for its lifetime; the backplane is mapped on
// first use. Null only when no memory could be had at all.
class BackplaneAccess {
 public:
  BackplaneAccess();
  ~BackplaneAccess();
  BackplaneAccess(const BackplaneAccess&) = delete;
  BackplaneAccess& operator=(const BackplaneAccess&) = delete;

  Backplane* get() const { return backplane_; }
  Backplane* operator->() const { return backplane_; }
  // The slot's state, or null beyond KOVSIM_MAX_SLOTS.
  SlotState* Slot(uint32_t slot) const;

 private:
  Backplane* backplane_;
};

// Consumes one call of a matching rule: true with its answer.
bool TakeInjectedAnswer(Backplane* backplane, const char* function, int32_t slot, int32_t* answer);
void AppendCall(Backplane* backplane, const char* function, int32_t slot, uint32_t a, uint32_t b, int32_t result,
                bool injected);

// Unmaps the backplane; the next access maps it with the settings then in force.
void ReleaseBackplane();

}  // namespace kovsim
