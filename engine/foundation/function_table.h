#pragma once
// Function references kept in the VMDB (driver entries, block handlers, the
// standard-function dispatcher) are 32-bit indexes into this table. Index 0
// means none. An index is valid only inside the process that issued it; the
// holders rebuild theirs at every start.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/engine_address.h"

namespace velmora {

using AnyFunction = void (*)();

class FunctionTable {
 public:
  static constexpr uint32_t kCapacity = 4096;

  // The index of fn, registering it on first use; 0 for null or a full table.
  FunctionIndex Register(AnyFunction fn);
  // Lock-free: the cycle thread resolves while a start may register.
  AnyFunction At(FunctionIndex index) const;
  uint32_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::mutex register_mutex_;
  std::atomic<uint32_t> count_{1};  // slot 0 stays empty
  std::atomic<AnyFunction> slots_[kCapacity]{};
};

// The table of this build; AllocateVmdb hands it to every block it makes.
FunctionTable& ProcessFunctionTable();

template <class Fn>
FunctionIndex RegisterFunction(Fn fn) {
  return ProcessFunctionTable().Register(reinterpret_cast<AnyFunction>(fn));
}

// Resolves an index through the table of the block's context, so that a
// library resolves the same indexes as the program that built the block.
AnyFunction FunctionAt(const Vmdb* vmdb, FunctionIndex index);

template <class Fn>
Fn FunctionAs(const Vmdb* vmdb, FunctionIndex index) {
  return reinterpret_cast<Fn>(FunctionAt(vmdb, index));
}

}  // namespace velmora
