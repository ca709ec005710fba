/*
 * Slow path of parameter access: looks variables up through VarAddress where no placed table
 * serves them, and finds the status table when the caller placed none.
 */
#include "blocks/block_call.h"

#include <cstring>

#include "foundation/typed_access.h"
#include "foundation/vmdb.h"

namespace velmora {

void* BlockParams::CheckedAddress(uint16_t index, uint16_t type_code, uint32_t size, uint8_t* lock) const {
  uint16_t bytes = 0;
  uint8_t found_lock = 0;
  void* address = VarAddress(vmdb_, type_code, index, lock != nullptr ? &found_lock : nullptr, &bytes);
  // Read and Write copy exactly `size` bytes, so a variable of another width counts as absent.
  if (address == nullptr || bytes != size) return nullptr;
  if (lock != nullptr) *lock = found_lock;
  return address;
}

bool BlockParams::Locked(int i, uint16_t type_code) const {
  uint8_t lock = 0;
  // A null list has count_ 0, so this test also keeps words_ from being read through null.
  if (i < 0 || i >= count_) return false;
  return VarAddress(vmdb_, type_code, words_[i], &lock) != nullptr && lock != 0;
}

const VmdbStatus* BlockCall::FindStatus() const { return vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr; }

}  // namespace velmora
