#include "redundancy/redundancy_query.h"

#include <algorithm>
#include <cstring>

#include "foundation/byte_order.h"
#include "redundancy/redundancy_server.h"
#include "services/network_services.h"
#include "workbench/comm_server.h"

namespace velmora {
namespace {

// The longest reply text: the length field counts the kind, the text and its NUL.
constexpr size_t kMaxRedundancyReplyText = kMaxEngineFrameLength - 2;

}  // namespace

std::string RedundancyQueryText(const uint8_t* frame, size_t size) {
  if (frame == nullptr || size < 5 || frame[0] != 'J' || frame[1] != '8') return {};
  const size_t length = LoadBe16(frame + 2);  // the kind byte and the text with its NUL
  if (length < 2 || 4 + length > size || frame[4] != kRedundancyQueryKind) return {};
  // The last byte is the text's end whatever it holds.
  const char* text = reinterpret_cast<const char*>(frame + 5);
  return std::string(text, strnlen(text, length - 2));
}

uint32_t BuildRedundancyReply(const uint8_t* request, const std::string& text, uint8_t* out) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), kMaxRedundancyReplyText));
  out[0] = request[0];
  out[1] = request[1];
  StoreBe16(out + 2, static_cast<uint16_t>(n + 2));
  out[4] = kRedundancyQueryKind;
  std::memcpy(out + 5, text.data(), n);
  out[5 + n] = 0;
  return n + 6;
}

bool AnswerRedundancyQuery(RedundancyServer* s, CommServer* workbench, int slot, const UnitForQuery& unit) {
  NetworkServices& net = Network();
  const uint8_t* frame = net.CommServerRequestFrame(workbench, slot);
  uint8_t* out = net.CommServerSendBuffer(workbench, slot);
  if (frame == nullptr || out == nullptr) return false;
  const auto answer = AnswerRedundancyText(s, RedundancyQueryText(frame, kCommBufferSize), unit);
  if (!answer) return false;
  net.CommServerSend(workbench, slot, BuildRedundancyReply(frame, *answer, out));
  return true;
}

}  // namespace velmora
