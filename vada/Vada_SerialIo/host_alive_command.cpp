/*
 * Puts the host-alive request into the caller's buffer and returns the text builder's result.
 */
#include "host_alive_command.h"

#include "request_text.h"

namespace velmora::serialio {

modules::ModuleResult HostAliveCommand::Format(char* buffer, uint32_t size) {
  return modules::RequestText(buffer, size, '~', 3).Result();
}

}  // namespace velmora::serialio
