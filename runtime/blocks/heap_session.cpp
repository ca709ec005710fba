/*
 * Keeps the handles locked through Pin in a small array, and the destructor unlocks whatever is
 * still listed there. Free goes through Unpin first, so a freed handle is not unlocked again at
 * the end.
 */
#include "blocks/heap_session.h"

#include "foundation/handle_heap.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"

namespace velmora {

HeapSession::HeapSession(Vmdb* vmdb)
    : vmdb_(vmdb),
      heap_(vmdb != nullptr ? AppHeap(vmdb) : nullptr),
      status_(vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr) {}

HeapSession::~HeapSession() {
  for (int i = 0; i < pin_count_; ++i) HandleHeapUnlock(heap_, pins_[i]);
}

int HeapSession::PinIndex(uint32_t handle) const {
  for (int i = 0; i < pin_count_; ++i) {
    if (pins_[i] == handle) return i;
  }
  return -1;
}

HeapBlock HeapSession::Pin(uint32_t handle) {
  if (heap_ == nullptr || handle == 0 || pin_count_ == kMaxPins || PinIndex(handle) >= 0) return {};
  const uint32_t size = HandleHeapBlockSize(heap_, handle);
  auto* data = static_cast<uint8_t*>(HandleHeapLock(heap_, handle));
  // A locked block of size 0 is refused too. It is not in the list yet, so its lock has to be
  // undone here or it would outlive the session.
  if (data == nullptr || size == 0) {
    if (data != nullptr) HandleHeapUnlock(heap_, handle);
    return {};
  }
  pins_[pin_count_++] = handle;
  return {data, size};
}

void HeapSession::Unpin(uint32_t handle) {
  const int i = PinIndex(handle);
  if (i < 0) return;
  HandleHeapUnlock(heap_, handle);
  // The last entry fills the gap, so order is not kept: unpinning 5 from 5, 7, 9 leaves 9, 7.
  pins_[i] = pins_[--pin_count_];
}

uint32_t HeapSession::Alloc(uint32_t bytes) { return heap_ != nullptr ? HandleHeapAlloc(heap_, bytes) : 0; }

void HeapSession::Free(uint32_t handle) {
  Unpin(handle);
  if (heap_ != nullptr) HandleHeapFree(heap_, handle);
}

void HeapSession::Collect(uint32_t steps) {
  if (heap_ != nullptr) HandleHeapCollect(heap_, steps);
}

uint32_t HeapSession::HandleLimit() const { return HandleHeapHandleLimit(heap_); }

}  // namespace velmora
