#pragma once
// The security header of OpenSecureChannel chunks: the policy URI, the
// sender's certificate and the thumbprint of the receiver's certificate,
// each a length-prefixed field of the binary encoding (-1: null).
#include <optional>
#include <string>

#include "opcua/crypto/primitives.h"

namespace velmora::opcua::crypto {

struct AsymmetricHeader {
  std::string policy_uri;
  Bytes sender_certificate;    // empty when null
  Bytes receiver_thumbprint;   // empty when null
};

// Reads the header at `offset` and moves `offset` past it; none when a
// length is negative (other than -1), lies beyond the data, or the policy
// URI is longer than any policy URI can be.
std::optional<AsymmetricHeader> parseAsymmetricHeader(ByteView data, size_t& offset);
void appendAsymmetricHeader(Bytes& out, const AsymmetricHeader& header);

}  // namespace velmora::opcua::crypto
