/*
 * Checks a user's X.509 certificate with OpenSSL and turns the outcome into an OPC UA status code.
 * Each call builds a new certificate store from the folders, so a changed file counts from the
 * next call on. The order matters: the folders are loaded and the flags set before the
 * verification context is initialised, because the context takes its settings from the store at
 * that moment.
 */
#include "user_certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/atomic_file.h"

namespace velmora::vada::ua {
namespace {

constexpr uint32_t kBadCertificateInvalid = 0x80120000;
constexpr uint32_t kBadCertificateTimeInvalid = 0x80140000;
constexpr uint32_t kBadCertificateIssuerTimeInvalid = 0x80150000;
constexpr uint32_t kBadCertificateIssuerRevoked = 0x801B0000;
constexpr uint32_t kBadCertificateRevoked = 0x801D0000;
constexpr uint32_t kBadCertificateUntrusted = 0x801A0000;
constexpr uint32_t kBadCertificateRevocationUnknown = 0x801C0000;
constexpr uint32_t kBadCertificateIssuerRevocationUnknown = 0x801E0000;

// One deleter serves the three OpenSSL types; the pointer type picks the matching free function.
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(X509* x) const { X509_free(x); }
};

// The certificates or revocation lists of a folder, each file DER or PEM.
// Files that hold neither are passed over.
void LoadFolder(const std::string& folder, X509_STORE* store, STACK_OF(X509)* untrusted, bool crl) {
  if (folder.empty()) return;
  std::error_code error;
  // With the error code argument, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(entry.path().string(), &bytes) || bytes.empty()) continue;
    // The DER parser moves this pointer as it reads, so it is kept apart from the BIO, which still
    // starts at the first byte for the PEM attempt.
    const unsigned char* at = bytes.data();
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (crl) {
      X509_CRL* list = d2i_X509_CRL(nullptr, &at, static_cast<long>(bytes.size()));
      if (list == nullptr && bio != nullptr) list = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
      // The store takes its own reference, so the list is freed here in either case; freeing null
      // does nothing.
      if (list != nullptr) X509_STORE_add_crl(store, list);
      X509_CRL_free(list);
    } else {
      X509* cert = d2i_X509(nullptr, &at, static_cast<long>(bytes.size()));
      if (cert == nullptr && bio != nullptr) cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert != nullptr) {
        // Certificates put on the stack can help to build a chain but do not end one as trusted;
        // those added to the store can.
        if (untrusted != nullptr) {
          sk_X509_push(untrusted, cert);
          // The stack now owns the certificate; clearing the pointer keeps the free below from
          // releasing it.
          cert = nullptr;
        } else {
          X509_STORE_add_cert(store, cert);
        }
      }
      X509_free(cert);
    }
    BIO_free(bio);
  }
}

bool FolderHasFiles(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) return true;
  }
  return false;
}

// Depth 0 is the user's own certificate, a higher depth one of its issuers. An expired certificate
// gives 0x80140000 at depth 0 and 0x80150000 at depth 1.
uint32_t StatusOf(int error, int depth) {
  switch (error) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return depth == 0 ? kBadCertificateTimeInvalid : kBadCertificateIssuerTimeInvalid;
    case X509_V_ERR_CERT_REVOKED:
      return depth == 0 ? kBadCertificateRevoked : kBadCertificateIssuerRevoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return depth == 0 ? kBadCertificateRevocationUnknown : kBadCertificateIssuerRevocationUnknown;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kBadCertificateUntrusted;
    default:
      return kBadCertificateInvalid;
  }
}

}  // namespace

uint32_t ValidateUserCertificate(const CertificateStores& stores, const std::string& der, std::string& common_name) {
  common_name.clear();
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, StoreFree> cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  // The parser stops at the end of the first certificate. If 900 of 905 bytes are used, the
  // pointer falls 5 short of the end and the input is refused.
  if (cert == nullptr || at != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return kBadCertificateInvalid;
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  STACK_OF(X509)* issuers = sk_X509_new_null();
  if (store == nullptr || issuers == nullptr) {
    sk_X509_free(issuers);
    return kBadCertificateInvalid;
  }
  LoadFolder(stores.trusted_certs, store.get(), nullptr, false);
  LoadFolder(stores.trusted_crl, store.get(), nullptr, true);
  const bool with_issuers = !stores.issuer_certs.empty() && !stores.issuer_crl.empty();
  if (with_issuers) {
    LoadFolder(stores.issuer_certs, store.get(), issuers, false);
    LoadFolder(stores.issuer_crl, store.get(), nullptr, true);
  }
  // Revocation is checked wherever a list is kept; a store without lists
  // cannot tell, and every certificate would count as of unknown status.
  if (FolderHasFiles(stores.trusted_crl) || (with_issuers && FolderHasFiles(stores.issuer_crl))) {
    // CRL_CHECK alone covers only the user's certificate; CRL_CHECK_ALL extends it to the whole
    // chain and has no effect by itself. Setting flags adds to those already set.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  // Lets a chain end at any certificate in the store, not only at a self-signed root, so a user's
  // certificate placed directly in the trusted folder is enough.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  std::unique_ptr<X509_STORE_CTX, StoreFree> context(X509_STORE_CTX_new());
  // Stays in force when the context cannot be created or initialised, so such a failure refuses
  // the certificate.
  uint32_t status = kBadCertificateInvalid;
  if (context != nullptr && X509_STORE_CTX_init(context.get(), store.get(), cert.get(), issuers) == 1) {
    const int verified = X509_verify_cert(context.get());
    status = verified == 1 ? 0
                           : StatusOf(X509_STORE_CTX_get_error(context.get()),
                                      X509_STORE_CTX_get_error_depth(context.get()));
  }
  // The context only borrows the stack, so it must outlive the verification. This call frees the
  // certificates together with the stack.
  sk_X509_pop_free(issuers, X509_free);
  // OpenSSL's error queue belongs to the thread; entries left by failed DER attempts could mislead
  // a later OpenSSL call on it.
  ERR_clear_error();
  if (status == 0) {
    char name[256] = {};
    // A certificate without a common name still returns 0 but leaves the name empty, and
    // UserList::FindUser matches no entry to an empty name.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name) > 0) {
      common_name = name;
    }
  }
  return status;
}

}  // namespace velmora::vada::ua
