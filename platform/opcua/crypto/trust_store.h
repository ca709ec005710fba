#pragma once
// The server's trust in client certificates: only certificates in the
// trusted folder, or issued by an authority there, are accepted, each with
// its time validity and revocation (its own and its issuers') checked
// against the revocation lists of the trusted and issuer folders. A refused
// certificate is kept in the rejected folder, where the operator finds it
// and may move it into the trusted folder; the folders are read at every
// validation, so that such a move counts at once.
#include <ctime>
#include <mutex>
#include <string>

#include "opcua/crypto/rsa_keys.h"
#include "opcua/crypto/status.h"

namespace velmora::opcua::crypto {

struct PkiFolders {
  std::string trusted_certs;
  std::string trusted_crl;
  std::string issuer_certs;
  std::string issuer_crl;
  std::string rejected;

  // The folders below "pkiserver" of the program directory.
  static PkiFolders under(const std::string& program_dir);
  // Creates every folder with its missing parents; false when one fails.
  bool create() const;
};

class TrustStore {
 public:
  static constexpr size_t kMaxRejected = 100;

  explicit TrustStore(PkiFolders folders, size_t max_rejected = kMaxRejected);

  // Validates at the time `now` (the caller's clock). Good, or the status
  // of the first failed check; a refused certificate goes to the rejected
  // folder, and `kept_as` tells the file it was kept as (empty when it could
  // not be kept). Only regular files of the folders are read: anything else
  // there is traced, once for each name in a quiet time, and left unopened.
  StatusCode validate(const Certificate& certificate, std::time_t now, std::string* kept_as = nullptr);
  StatusCode validate(ByteView der, std::time_t now, std::string* kept_as = nullptr);

  const PkiFolders& folders() const { return folders_; }

 private:
  // The path the certificate was kept as, empty when it was not.
  std::string reject(const Certificate& certificate);

  PkiFolders folders_;
  size_t max_rejected_;
  std::mutex rejected_mutex_;  // guards the rejected folder's pruning; no lock is held when it is taken
};

// Good when one subject alternative name URI of the certificate equals the
// application URI the client states, else Bad_CertificateUriInvalid.
StatusCode checkApplicationUri(const Certificate& certificate, std::string_view application_uri);

}  // namespace velmora::opcua::crypto
