#pragma once
// The server's own certificate under "pkiserver" of the program directory:
// made self-signed when missing (and allowed), then loaded for the endpoint.
#include <cstdint>
#include <string>
#include <vector>

#include "server_settings.h"

namespace velmora::vada::ua {

// The folders and files below the program directory.
struct PkiPaths {
  explicit PkiPaths(const std::string& program_dir);
  std::string certificate;  // ".../pkiserver/own/certs/uaserver.der"
  std::string private_key;  // ".../pkiserver/own/private/uaserver.pem"
  std::string trusted_certs;
  std::string trusted_crl;
  std::string issuer_certs;
  std::string issuer_crl;
  std::string rejected;
};

// The validity the certificate gets: years outside 1 to 100 are brought inside.
int64_t ClampedYearsValid(int64_t years);

// Writes the self-signed certificate (DER) and its private key (PEM, no
// password, mode 0600). Failures are traced; false when either file was not written.
bool GenerateServerCertificate(const CertificateRequest& request, const std::string& certificate_path,
                               const std::string& key_path);

// Creates the store folders (the private key's folder with mode 0700).
void CreatePkiFolders(const PkiPaths& paths);

struct ServerCertificate {
  std::vector<uint8_t> der;     // the certificate
  std::string private_key_pem;  // its key
};

// Makes the certificate when a file is missing and self-signed generation is
// on, then loads both files and checks that the key belongs to the
// certificate. False, with the traces of a missing certificate, when they do not load.
bool PrepareServerCertificate(const PkiPaths& paths, const ServerSettings& settings, ServerCertificate& out);

}  // namespace velmora::vada::ua
