#include "redundancy/blocks/redundancy_blocks.h"

#include <atomic>
#include <cstring>

#include "foundation/type_code.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

std::atomic<const RedundancyBlockLink*> installed_link{nullptr};

// The call's parameter list: inputs and outputs in declaration order. A
// parameter the call does not give, or whose index names no variable of the
// width, is neither read nor written, and a locked output keeps its value.
class Params {
 public:
  Params(Vmdb* vmdb, const uint16_t* words) : vmdb_(vmdb), words_(words), count_(words != nullptr ? words[-1] : 0) {}

  uint8_t Byte(int i) const {
    uint8_t value = 0;
    if (const void* at = Address(i, kTypeUsint, 1, nullptr)) std::memcpy(&value, at, 1);
    return value;
  }
  void SetByte(int i, uint8_t value) const { Write(i, kTypeUsint, value); }
  void SetWord(int i, uint32_t value) const { Write(i, kTypeUint, static_cast<uint16_t>(value)); }
  void SetDword(int i, uint32_t value) const { Write(i, kTypeUdint, value); }
  void SetTime(int i, uint32_t value) const { Write(i, kTypeTime, value); }

 private:
  void* Address(int i, uint16_t type_code, uint16_t size, uint8_t* lock) const {
    if (vmdb_ == nullptr || i >= count_) return nullptr;
    uint16_t bytes = 0;
    void* at = VarAddress(vmdb_, type_code, words_[i], lock, &bytes);
    return at != nullptr && bytes == size ? at : nullptr;
  }
  template <class T>
  void Write(int i, uint16_t type_code, T value) const {
    uint8_t lock = 0;
    void* at = Address(i, type_code, sizeof(T), &lock);
    if (at != nullptr && lock == 0) std::memcpy(at, &value, sizeof value);
  }

  Vmdb* vmdb_;
  const uint16_t* words_;
  uint16_t count_;
};

template <class T>
T ClassRecord(const void* class_data) {
  T record{};
  if (class_data != nullptr) std::memcpy(&record, class_data, sizeof record);
  return record;
}

// Outputs: valid, partner link up, partner running, send time-outs, just
// switched, swap time.
void ShowRealTimeStatus(Vmdb* vmdb, const void* class_data, const uint16_t* params) {
  const auto s = ClassRecord<RealTimeStatusData>(class_data);
  const Params p(vmdb, params);
  p.SetByte(0, s.valid);
  p.SetByte(1, s.partner_link_up);
  p.SetByte(2, s.partner_running);
  p.SetDword(3, s.send_timeouts);
  p.SetByte(4, s.just_switched);
  p.SetTime(5, s.swap_time_ms);
}

// Outputs: runtime mode, active link number, LAN 1 up, LAN 2 up.
void ShowExtendedStatus(Vmdb* vmdb, const void* class_data, const uint16_t* params) {
  auto s = ClassRecord<ExtendedStatusData>(class_data);
  if (class_data == nullptr) {
    const RedundancyBlockLink* link = installed_link.load();
    s.runtime_mode = link != nullptr ? link->runtime_mode() : 0;
  }
  const Params p(vmdb, params);
  p.SetWord(0, s.runtime_mode);
  p.SetWord(1, s.active_link);
  p.SetByte(2, s.lan1_up);
  p.SetByte(3, s.lan2_up);
}

using SwitchRequest = bool (*)(const RedundancyBlockLink& link, uint32_t server);

// Input request, output done: done only on the rising edge that the server
// took; the instance keeps the input of the previous cycle.
void RunSwitch(Vmdb* vmdb, const void* class_data, void* instance, const uint16_t* params, SwitchRequest request) {
  const Params p(vmdb, params);
  const uint8_t input = p.Byte(0) != 0 ? 1 : 0;
  auto* previous = static_cast<uint8_t*>(instance);
  bool done = false;
  if (previous != nullptr) {
    const uint32_t server = ClassRecord<SwitchBlockData>(class_data).server;
    const RedundancyBlockLink* link = installed_link.load();
    if (input != 0 && *previous == 0 && server != 0 && link != nullptr) done = request(*link, server);
    *previous = input;
  }
  p.SetByte(1, done ? 1 : 0);
}

int RealTimeStatusHandler(uint16_t command, Vmdb* vmdb, void* class_data, void*, const uint16_t* params) {
  switch (command) {
    case kBlockExecute:
      ShowRealTimeStatus(vmdb, class_data, params);
      return 0;
    case kBlockClassDataSize:
      return sizeof(RealTimeStatusData);
    case kBlockSupported:
      return 1;
    default:
      return 0;
  }
}

int ExtendedStatusHandler(uint16_t command, Vmdb* vmdb, void* class_data, void*, const uint16_t* params) {
  switch (command) {
    case kBlockExecute:
      ShowExtendedStatus(vmdb, class_data, params);
      return 0;
    case kBlockClassDataSize:
      return sizeof(ExtendedStatusData);
    case kBlockSupported:
      return 1;
    default:
      return 0;
  }
}

// The two switch blocks differ in what they ask and in which restart command
// sets the previous input: a kept instance of ACTIVERTSWITCH counts an input
// already set as old (no switch right after an online change or warm start),
// a new instance of ACTIVESYNSWITCH starts from a clear input.
int SwitchHandler(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params,
                  SwitchRequest request, uint16_t restart_command, uint8_t restart_value) {
  switch (command) {
    case kBlockExecute:
      RunSwitch(vmdb, class_data, instance, params, request);
      return 0;
    case kBlockClassDataSize:
      return sizeof(SwitchBlockData);
    case kBlockInstanceDataSize:
      return 1;
    case kBlockSupported:
      return 1;
    default:
      if (command == restart_command && instance != nullptr) *static_cast<uint8_t*>(instance) = restart_value;
      return 0;
  }
}

int SwitchToPassiveHandler(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params) {
  return SwitchHandler(
      command, vmdb, class_data, instance, params,
      [](const RedundancyBlockLink& link, uint32_t server) { return link.request_switch(server); },
      kBlockHotRestart, 1);
}

int SyncLanSwitchHandler(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params) {
  return SwitchHandler(
      command, vmdb, class_data, instance, params,
      [](const RedundancyBlockLink& link, uint32_t server) { return link.request_sync_lan_change(server); },
      kBlockInstanceInit, 0);
}

}  // namespace

void InstallRedundancyBlockLink(const RedundancyBlockLink* link) { installed_link.store(link); }

BlockHandler RedundancyBlockHandler(const char* name) {
  if (name == nullptr) return nullptr;
  const struct {
    const char* name;
    BlockHandler handler;
  } blocks[] = {
      {kRealTimeStatusBlock, &RealTimeStatusHandler},
      {kExtendedStatusBlock, &ExtendedStatusHandler},
      {kSwitchToPassiveBlock, &SwitchToPassiveHandler},
      {kSyncLanSwitchBlock, &SyncLanSwitchHandler},
  };
  for (const auto& block : blocks) {
    if (std::strcmp(name, block.name) == 0) return block.handler;
  }
  return nullptr;
}

}  // namespace velmora
