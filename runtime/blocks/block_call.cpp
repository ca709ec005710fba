#include "blocks/block_call.h"

#include <cstring>

#include "foundation/typed_access.h"
#include "foundation/vmdb.h"

namespace velmora {

void* BlockParams::Address(int i, uint16_t type_code, uint32_t size, uint8_t* lock) const {
  if (i < 0 || i >= count_) return nullptr;
  uint16_t bytes = 0;
  void* address = VarAddress(vmdb_, type_code, words_[i], lock, &bytes);
  return address != nullptr && bytes == size ? address : nullptr;
}

bool BlockParams::Locked(int i, uint16_t type_code) const {
  uint8_t lock = 0;
  if (i < 0 || i >= count_) return false;
  return VarAddress(vmdb_, type_code, words_[i], &lock) != nullptr && lock != 0;
}

template <class T>
T BlockParams::Read(int i, uint16_t type_code) const {
  T value{};
  if (const void* address = Address(i, type_code, sizeof(T), nullptr)) std::memcpy(&value, address, sizeof value);
  return value;
}

template <class T>
void BlockParams::Write(int i, uint16_t type_code, T value) const {
  uint8_t lock = 0;
  void* address = Address(i, type_code, sizeof(T), &lock);
  if (address == nullptr || (lock != 0 && rule_ == OutputRule::kSkipLocked)) return;
  std::memcpy(address, &value, sizeof value);
}

template uint8_t BlockParams::Read<uint8_t>(int, uint16_t) const;
template int32_t BlockParams::Read<int32_t>(int, uint16_t) const;
template uint32_t BlockParams::Read<uint32_t>(int, uint16_t) const;
template float BlockParams::Read<float>(int, uint16_t) const;
template double BlockParams::Read<double>(int, uint16_t) const;
template void BlockParams::Write<uint8_t>(int, uint16_t, uint8_t) const;
template void BlockParams::Write<int32_t>(int, uint16_t, int32_t) const;
template void BlockParams::Write<uint32_t>(int, uint16_t, uint32_t) const;
template void BlockParams::Write<float>(int, uint16_t, float) const;
template void BlockParams::Write<double>(int, uint16_t, double) const;

uint32_t BlockCall::Now() const {
  const VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  return s != nullptr ? s->cycle_stamp : 0;
}

uint32_t BlockCall::RunSeconds() const {
  const VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  return s != nullptr ? s->run_seconds : 0;
}

uint32_t BlockCall::Options() const {
  const VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  return s != nullptr ? s->options : 0;
}

}  // namespace velmora
