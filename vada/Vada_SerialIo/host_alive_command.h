#pragma once
// The host-alive request "~**" (with the checksum when the port uses one):
// a broadcast that keeps the host watchdog of every module on the line
// satisfied. No module answers it.
#include <cstdint>

#include "module_command.h"

namespace velmora::serialio {

class HostAliveCommand final : public modules::ModuleCommand {
 public:
  explicit HostAliveCommand(int32_t flags) : ModuleCommand(0, flags | modules::kFlagBroadcast) {}
  ~HostAliveCommand() = default;
  modules::ModuleResult Format(char* buffer, uint32_t size) override;
};

}  // namespace velmora::serialio
