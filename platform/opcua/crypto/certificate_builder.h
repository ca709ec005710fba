#pragma once
// Makes application instance certificates: the server's own when it has
// none, and the clients and authorities of the tests.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "opcua/crypto/rsa_keys.h"

namespace velmora::opcua::crypto {

struct CertificateRequest {
  std::string common_name;
  std::string organization;
  std::string organization_unit;
  std::string locality;
  std::string state;
  std::string country;
  std::string domain_component;  // the host name
  std::string application_uri;   // subject alternative name URI
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::time_t not_before = 0;  // 0: now
  int64_t valid_seconds = 0;
  bool certificate_authority = false;
  uint64_t serial = 0;  // 0: random
};

// Signs with `issuer_key` under `issuer`, or self-signed when `issuer` is
// none. Answers none when a field cannot be encoded.
std::optional<Certificate> buildCertificate(const CertificateRequest& request, const PrivateKey& subject_key,
                                            const Certificate* issuer, const PrivateKey& issuer_key);

}  // namespace velmora::opcua::crypto
