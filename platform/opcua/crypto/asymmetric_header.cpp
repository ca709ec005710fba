/*
 * Converts the asymmetric security header between bytes and a struct. Policy URI, sender
 * certificate and receiver thumbprint follow in that order, each as a 4-byte little-endian length
 * and its bytes. Reading and writing must keep the same order and length rules, or a written
 * header no longer parses.
 */
#include "opcua/crypto/asymmetric_header.h"

namespace velmora::opcua::crypto {

namespace {

constexpr size_t kMaxPolicyUri = 1024;

bool readField(ByteView data, size_t& offset, size_t limit, Bytes& out) {
  // Compared first because the unsigned subtraction would wrap if the offset lay past the end.
  if (data.size() < offset || data.size() - offset < 4) return false;
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(data[offset + i]) << (8 * i);
  offset += 4;
  const auto length = static_cast<int32_t>(raw);
  out.clear();
  // Length -1 (FF FF FF FF) means null; the caller gets the same empty field as for length 0.
  if (length == -1) return true;
  if (length < 0 || static_cast<size_t>(length) > limit || static_cast<size_t>(length) > data.size() - offset) {
    return false;
  }
  out.assign(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + length));
  offset += static_cast<size_t>(length);
  return true;
}

void writeField(Bytes& out, ByteView field, bool null_when_empty) {
  const uint32_t length = field.empty() && null_when_empty ? 0xFFFFFFFFu : static_cast<uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::optional<AsymmetricHeader> parseAsymmetricHeader(ByteView data, size_t& offset) {
  AsymmetricHeader header;
  Bytes uri;
  // Advances a copy, so a failed parse leaves the caller's offset unchanged.
  size_t at = offset;
  if (!readField(data, at, kMaxPolicyUri, uri) || !readField(data, at, data.size(), header.sender_certificate) ||
      !readField(data, at, data.size(), header.receiver_thumbprint)) {
    return std::nullopt;
  }
  header.policy_uri.assign(uri.begin(), uri.end());
  offset = at;
  return header;
}

void appendAsymmetricHeader(Bytes& out, const AsymmetricHeader& header) {
  writeField(out, ByteView(reinterpret_cast<const uint8_t*>(header.policy_uri.data()), header.policy_uri.size()),
             false);
  // Empty here goes out as length -1, whereas an empty URI is written as length 0.
  writeField(out, header.sender_certificate, true);
  writeField(out, header.receiver_thumbprint, true);
}

}  // namespace velmora::opcua::crypto
