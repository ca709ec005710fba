// OpenSecureChannel security headers with arbitrary certificate bytes: the
// header parser, then the certificate as the channel reads it.
#include <cstddef>
#include <cstdint>

#include "opcua/crypto/asymmetric_header.h"
#include "opcua/crypto/rsa_keys.h"
#include "opcua/crypto/trust_store.h"

using namespace velmora::opcua::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  size_t offset = 0;
  const auto header = parseAsymmetricHeader(input, offset);
  if (!header) {
    if (offset != 0) __builtin_trap();  // a refused header moves nothing
    return 0;
  }
  if (offset > size) __builtin_trap();
  // The certificate as such, also when the header is only a certificate.
  for (ByteView der : {ByteView(header->sender_certificate), input}) {
    const auto cert = Certificate::fromDer(der);
    if (!cert) continue;
    if (cert->der().size() != der.size() || cert->thumbprint().size() != 20) __builtin_trap();
    (void)cert->publicKeyBits();
    (void)cert->uris();
    (void)cert->commonName();
    (void)checkApplicationUri(*cert, "urn:fuzz");
  }
  return 0;
}
