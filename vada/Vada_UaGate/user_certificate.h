#pragma once
// Validation of a user's X.509 certificate against the server's stores under
// "pkiserver": trusted certificates and their revocation lists, issuer
// certificates and theirs.
#include <cstdint>
#include <string>

namespace velmora::vada::ua {

struct CertificateStores {
  std::string trusted_certs;
  std::string trusted_crl;
  std::string issuer_certs;  // used only with issuer_crl
  std::string issuer_crl;
};

// Good when the certificate (DER) chains to a trusted certificate and none
// of the chain is revoked or out of its validity; else the OPC UA status of
// the failure. `common_name` receives the subject's common name.
uint32_t ValidateUserCertificate(const CertificateStores& stores, const std::string& der, std::string& common_name);

}  // namespace velmora::vada::ua
