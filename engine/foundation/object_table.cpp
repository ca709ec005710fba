/*
 * Hands out numbers for pointers and values and resolves them again through one fixed array of
 * slots. A number joins a slot index with that slot's generation, and a lookup needs both to
 * match. Removing an entry moves the generation on, which makes the old number stale even when the
 * slot is used again. One mutex guards the slots and the count, and the public functions take it
 * before touching either.
 */
#include "foundation/object_table.h"

#include <random>

#include "sync/annotated_mutex.h"

namespace velmora {
namespace {

constexpr uint32_t kSlotBits = 12;
// The index is masked out of the number, so the capacity has to be exactly 2 to the power of the
// slot bits.
static_assert((1u << kSlotBits) == kObjectTableCapacity);
// 19 generation bits keep every number below 2^31.
constexpr uint32_t kGenerationMask = (1u << 19) - 1;

struct Slot {
  ObjectKind kind = ObjectKind::None;
  uint32_t generation = 0;
  void* ptr = nullptr;
  intptr_t value = 0;
};

struct Table {
  Mutex mutex;
  Slot slots[kObjectTableCapacity] TSA_GUARDED_BY(mutex);
  uint32_t count TSA_GUARDED_BY(mutex) = 0;

  Table() {
    std::random_device random;
    for (Slot& slot : slots) slot.generation = NextGeneration(random());
  }

  static uint32_t NextGeneration(uint32_t g) {
    g &= kGenerationMask;
    // Zero is skipped, because generation 0 in slot 0 would give the number 0, which ObjectAdd
    // returns for failure.
    return g == 0 ? 1 : g;
  }

  Slot* Find(int32_t number) TSA_REQUIRES(mutex) {
    if (number <= 0) return nullptr;
    const auto n = static_cast<uint32_t>(number);
    // For 20483 the low 12 bits give slot 3 and the rest gives generation 5.
    Slot& slot = slots[n & (kObjectTableCapacity - 1)];
    if (slot.kind == ObjectKind::None || slot.generation != (n >> kSlotBits)) return nullptr;
    return &slot;
  }
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

int32_t ObjectAdd(ObjectKind kind, void* ptr, intptr_t value) {
  if (kind == ObjectKind::None) return 0;
  Table& t = table();
  MutexLock lock(t.mutex);
  for (uint32_t i = 0; i < kObjectTableCapacity; ++i) {
    Slot& slot = t.slots[i];
    if (slot.kind != ObjectKind::None) continue;
    slot.kind = kind;
    slot.ptr = ptr;
    slot.value = value;
    ++t.count;
    return static_cast<int32_t>((slot.generation << kSlotBits) | i);
  }
  return 0;
}

bool ObjectGet(int32_t number, ObjectKind kind, void** ptr, intptr_t* value) {
  Table& t = table();
  MutexLock lock(t.mutex);
  const Slot* slot = t.Find(number);
  if (slot == nullptr || slot->kind != kind) return false;
  // Either output may be null when the caller does not need it; on failure both are left
  // untouched.
  if (ptr != nullptr) *ptr = slot->ptr;
  if (value != nullptr) *value = slot->value;
  return true;
}

void* ObjectPtr(int32_t number, ObjectKind kind) {
  void* ptr = nullptr;
  // Null can also mean that the entry was stored with a null pointer.
  return ObjectGet(number, kind, &ptr, nullptr) ? ptr : nullptr;
}

ObjectKind ObjectKindOf(int32_t number) {
  Table& t = table();
  MutexLock lock(t.mutex);
  const Slot* slot = t.Find(number);
  return slot != nullptr ? slot->kind : ObjectKind::None;
}

// Frees the slot but does nothing to the object behind the pointer; closing or freeing that is up
// to the caller.
bool ObjectRemove(int32_t number) {
  Table& t = table();
  MutexLock lock(t.mutex);
  Slot* slot = t.Find(number);
  if (slot == nullptr) return false;
  *slot = Slot{ObjectKind::None, Table::NextGeneration(slot->generation + 1), nullptr, 0};
  --t.count;
  return true;
}

uint32_t ObjectCount() {
  Table& t = table();
  MutexLock lock(t.mutex);
  return t.count;
}

}  // namespace velmora
