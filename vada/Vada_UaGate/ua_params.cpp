#include "ua_params.h"

#include <algorithm>
#include <cstring>

namespace velmora::vada::ua {
namespace {

// The text at `offset`, ending at its NUL, at `limit` bytes or at the payload's end.
std::string TextAt(const uint8_t* payload, size_t size, size_t offset, size_t limit) {
  if (payload == nullptr || offset >= size) return {};
  const size_t room = std::min(size - offset, limit);
  const auto* begin = reinterpret_cast<const char*>(payload + offset);
  const void* nul = std::memchr(begin, '\0', room);
  return std::string(begin, nul != nullptr ? static_cast<const char*>(nul) - begin : room);
}

uint32_t WordAt(const uint8_t* payload, size_t size, size_t offset) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (payload != nullptr && offset + i < size) word |= uint32_t{payload[offset + i]} << (8 * i);
  }
  return word;
}

}  // namespace

void ReadServerParams(const uint8_t* payload, size_t size, ServerParams& out) {
  for (size_t i = 0; i < ServerParams::kTextCount; ++i) {
    out.texts[i] = TextAt(payload, size, i * ServerParams::kTextSize, ServerParams::kTextSize);
  }
  for (size_t i = 0; i < ServerParams::kWordCount; ++i) {
    out.words[i] = WordAt(payload, size, ServerParams::kWordsOffset + 4 * i);
  }
  out.users = TextAt(payload, size, ServerParams::kUsersOffset, size);
  // The certificate text follows the users text's NUL; a users text that
  // runs to the end of the record leaves it empty.
  const size_t certificate = ServerParams::kUsersOffset + out.users.size() + 1;
  out.certificate = TextAt(payload, size, certificate, size);
}

void ReadEndpointParams(const uint8_t* payload, size_t size, EndpointParams& out) {
  out.host = TextAt(payload, size, 0, EndpointParams::kHostSize);
  out.port = WordAt(payload, size, 100);
  out.policies = WordAt(payload, size, 104);
}

void ReadVariableParams(const uint8_t* payload, size_t size, VariableParams& out) {
  out.name = TextAt(payload, size, 0, VariableParams::kNameSize);
  out.access = static_cast<int32_t>(WordAt(payload, size, 100));
  out.system_kind = static_cast<int32_t>(WordAt(payload, size, 104));
  // The alternative name has no field of its own: it ends at the record's end.
  if (out.name.empty()) out.name = TextAt(payload, size, VariableParams::kAlternativeOffset, size);
}

std::string ReadFolderName(const uint8_t* payload, size_t size) { return TextAt(payload, size, 0, size); }

}  // namespace velmora::vada::ua
