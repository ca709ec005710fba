// Slot interrupts: the backplane's mask and acknowledge registers, and one
// thread per registered slot that runs the slot's service function each time
// the platform sets the slot's named event.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kovwindow/kovwin.h"
#include "slot_library.h"

namespace kovq {
namespace {

constexpr uint32_t kTableSlots = 8;
constexpr uint32_t kMaskRegister[] = {0x7008, 0x700A, 0x700C};  // by trigger type
constexpr uint32_t kAcknowledgeRegister[] = {0x7009, 0x700B, 0x700D};
constexpr uint32_t kCommonEnable = 0x7022;
constexpr uint32_t kEndOfInterrupt = 0x7003;

struct SlotInterrupt {
  kov_SlotService service = nullptr;        // under registration_lock
  std::thread thread;                       // under registration_lock
  std::shared_ptr<std::atomic<bool>> stop;  // the running thread's own flag
  std::atomic<kovwin::EventHandle> event{kovwin::kNoEvent};
  std::atomic<uint8_t> trigger{0};
};

SlotInterrupt slots[kTableSlots];

// Guards the services and thread handles of the slots and this process's
// copy of the registration mask. Never held while a slot thread is joined,
// so a service function may call the library.
std::mutex registration_lock;
uint16_t own_mask = 0;

// The registration mask of every process that loads the library.
std::atomic_ref<uint16_t> SharedMask() {
  static auto* section = static_cast<uint16_t*>(kovwin::MapSharedSection("kov_quedd05U_slot_irq", sizeof(uint16_t)));
  static uint16_t fallback = 0;  // no section to be had: this process alone
  return std::atomic_ref<uint16_t>(section != nullptr ? *section : fallback);
}

uint8_t Bit(uint8_t slot) { return static_cast<uint8_t>(1u << slot); }

// True for an interrupt slot (1 to the slot count), which also indexes the
// tables; else the thread's error is set.
bool CheckInterruptSlot(uint32_t slot, uint8_t* checked) {
  const auto n = static_cast<uint8_t>(slot);
  if (n < 1 || n > kov_GetSlotCount() || n >= kTableSlots) {
    kov_SetLastError(kErrorInvalidSlot);
    return false;
  }
  *checked = n;
  return true;
}

void SlotInterruptThread(uint8_t n, kov_SlotService service, std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    const bool woken = kovwin::EventWait(slots[n].event);
    if (*stop) break;
    if (!woken) {
      std::this_thread::yield();
      continue;
    }
    const int32_t result = service();
    if (result == 0 || result == 1) {
      kov_InterruptDone(n);
    } else if (result == 3) {
      break;
    }
  }
  kov_InterruptDone(n);
  *stop = false;
}

}  // namespace
}  // namespace kovq

using namespace kovq;

extern "C" {

void kov_SetTriggerType(uint32_t slot, uint32_t type) {
  uint8_t n = 0;
  if (!CheckInterruptSlot(slot, &n)) return;
  slots[n].trigger = static_cast<uint8_t>(type <= 2 ? type : 0);
}

void kov_EnableSlotInterrupt(uint32_t slot, uint8_t enable) {
  uint8_t n = 0;
  if (!CheckInterruptSlot(slot, &n)) return;
  const uint32_t mask = kMaskRegister[slots[n].trigger];
  if (enable != 0) {
    Write8(mask, Read8(mask) | Bit(n));
    Write8(kCommonEnable, Read8(kCommonEnable) | Bit(n));
    return;
  }
  Write8(mask, Read8(mask) & static_cast<uint8_t>(~Bit(n)));
  Write8(kCommonEnable, Read8(kCommonEnable) & static_cast<uint8_t>(~Bit(n)));
  kov_InterruptDone(n);
}

void kov_InterruptDone(uint32_t slot) {
  uint8_t n = 0;
  if (!CheckInterruptSlot(slot, &n)) return;
  Write8(kAcknowledgeRegister[slots[n].trigger], Bit(n));
  Write8(kEndOfInterrupt, 0xFF);
}

int32_t kov_InterruptInitialize(uint32_t slot) {
  uint8_t n = 0;
  if (!CheckInterruptSlot(slot, &n)) return 0;
  char name[32];
  std::snprintf(name, sizeof name, "KOV_EVENT_SLOT%u", static_cast<unsigned>(n));
  const kovwin::EventHandle event = kovwin::EventCreate(name);
  if (event == kovwin::kNoEvent) {
    kov_SetLastError(kErrorCreateEvent);
    return 0;
  }
  slots[n].event = event;
  return 1;
}

int32_t kov_RegisterSlotInterrupt(uint32_t slot, kov_SlotService service) {
  uint8_t n = 0;
  if (!CheckInterruptSlot(slot, &n) || service == nullptr) return 0;
  std::lock_guard guard(registration_lock);
  // This process's own registration first: its bit is in the shared mask as
  // well, and "registered elsewhere" would hide that the slot is our own.
  SlotInterrupt& s = slots[n];
  if (s.service != nullptr) {
    kov_SetLastError(kErrorSlotRegistered);
    return 0;
  }
  if (SharedMask().load() & Bit(n)) {
    kov_SetLastError(kErrorRegisteredElsewhere);
    return 0;
  }
  if (kov_InterruptInitialize(n) == 0) return 0;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    s.thread = std::thread(SlotInterruptThread, n, service, stop);
  } catch (const std::system_error&) {
    kovwin::EventClose(s.event.exchange(kovwin::kNoEvent));
    return 0;
  }
  s.service = service;
  s.stop = std::move(stop);
  SharedMask().fetch_or(Bit(n));
  own_mask = SharedMask().load();
  return 1;
}

int32_t kov_UnregisterSlotInterrupt(uint32_t slot) {
  const auto n = static_cast<uint8_t>(slot);
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard guard(registration_lock);
    if (n >= kTableSlots || (SharedMask().load() & Bit(n)) == 0) return 0;
    if (SharedMask().load() != own_mask) {
      kov_SetLastError(kErrorSlotNotRegistered);
      return 0;
    }
    uint8_t checked = 0;
    if (!CheckInterruptSlot(n, &checked)) return 0;
    SlotInterrupt& s = slots[n];
    if (s.service == nullptr) {
      kov_SetLastError(kErrorSlotNotRegistered);
      return 0;
    }
    kov_EnableSlotInterrupt(n, 0);
    SharedMask().fetch_and(static_cast<uint16_t>(~Bit(n)));
    own_mask = SharedMask().load();
    s.service = nullptr;
    thread = std::move(s.thread);
    stop = std::move(s.stop);
  }
  // The event stays open until the thread no longer waits on it.
  if (thread.joinable()) {
    *stop = true;
    kovwin::EventSet(slots[n].event);
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a service unregistering its own slot: its next wait fails and it ends
    } else {
      thread.join();
    }
  }
  kovwin::EventClose(slots[n].event.exchange(kovwin::kNoEvent));
  return 1;
}

int32_t kov_SetSlotInterruptPriority(uint32_t slot, int32_t priority) {
  uint8_t n = 0;
  if (!CheckInterruptSlot(slot, &n)) return 0;
  std::lock_guard guard(registration_lock);
  if (!slots[n].thread.joinable()) return 0;
  return kovwin::SetThreadPriority(slots[n].thread.native_handle(), priority) ? 1 : 0;
}

uintptr_t kov_GetSlotInterruptEvent(uint32_t slot) {
  uint8_t n = 0;
  return CheckInterruptSlot(slot, &n) ? slots[n].event.load() : 0;
}

void kov_SetSlotInterruptEvent(uint32_t slot, uintptr_t event) {
  uint8_t n = 0;
  if (CheckInterruptSlot(slot, &n)) slots[n].event = event;
}

uint32_t kov_GetSlotInterruptID(uint32_t) {
  kov_SetLastError(kErrorNotSupported);
  return 0;
}

}  // extern "C"
