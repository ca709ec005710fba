/*
 * Gives native functions small index numbers and turns those back into pointers. Registering is
 * serialized by a mutex, while lookups take no lock and rely on the atomic count.
 */
#include "foundation/function_table.h"

namespace velmora {

FunctionIndex FunctionTable::Register(AnyFunction fn) {
  if (fn == nullptr) return 0;
  std::lock_guard<std::mutex> lock(register_mutex_);
  const uint32_t count = count_.load(std::memory_order_relaxed);
  for (uint32_t i = 1; i < count; ++i) {
    // A function registered again gets its first index back.
    if (slots_[i].load(std::memory_order_relaxed) == fn) return i;
  }
  if (count >= kCapacity) return 0;
  slots_[count].store(fn, std::memory_order_relaxed);
  // Released after the slot is stored, so a lookup that acquires this count finds the slot filled.
  count_.store(count + 1, std::memory_order_release);
  return count;
}

AnyFunction FunctionTable::At(FunctionIndex index) const {
  if (index == 0 || index >= count_.load(std::memory_order_acquire)) return nullptr;
  return slots_[index].load(std::memory_order_relaxed);
}

FunctionTable& ProcessFunctionTable() {
  static FunctionTable table;
  return table;
}

AnyFunction FunctionAt(const Vmdb* vmdb, FunctionIndex index) {
  const VmdbContext* context = VmdbContextOf(vmdb);
  if (context == nullptr || context->functions == nullptr) return nullptr;
  return context->functions->At(index);
}

}  // namespace velmora
