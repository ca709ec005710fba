// What the gateway and the redundancy query read from outside: a workbench
// frame's query text, a partner's reply header and reply, an extended request
// answered locally. ASan reports any read or write outside the buffers the
// workbench server gives them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "redundancy/redundancy_query.h"
#include "redundancy/workbench_gateway.h"
#include "workbench/comm_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string text = RedundancyQueryText(data, size);
  if (text.size() > kMaxEngineFrameLength) __builtin_trap();

  // The workbench server's buffers: a request frame and its reply.
  uint8_t buffer[kCommBufferSize] = {};
  const uint32_t n = static_cast<uint32_t>(size < sizeof buffer ? size : sizeof buffer);
  std::memcpy(buffer, data, n);
  uint8_t reply[kCommBufferSize];
  if (BuildRedundancyReply(buffer, text, reply) > kCommBufferSize) __builtin_trap();

  if (n >= 4) {
    const uint32_t whole = GatewayReplyLength(buffer);
    if (whole > kMaxEngineFrameLength + 4u) __builtin_trap();
    if (whole != 0 && whole <= n) GatewayAfterForward(1, buffer, whole);
  }
  const uint32_t answered = GatewayLocalRequest(data, static_cast<uint32_t>(size), 0x1234, reply);
  if (answered > 6) __builtin_trap();
  return 0;
}
