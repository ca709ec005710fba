#include "opcua/crypto/trust_store.h"

#include "files/fresh_file.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/trace_print.h"
#include "opcua/crypto/file_read.h"
#include "foundation/refusal_trace.h"

namespace velmora::opcua::crypto {

namespace fs = std::filesystem;
using velmora::RefusalTrace;

namespace {

// Certificates are a few kilobytes, revocation lists of large authorities a
// few megabytes; a larger file is no entry of the trust list.
constexpr size_t kMaxEntrySize = 64 << 20;
constexpr size_t kShownPathLength = 512;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};

// Entries of the folders that cannot be read, told for each name once in a
// quiet time: the folders are read at every connection attempt.
RefusalTrace& unreadEntries() {
  static RefusalTrace trace;
  return trace;
}

void traceUnread(const std::string& path, const char* why, std::time_t now) {
  const std::string shown = TraceShown(path.c_str(), kShownPathLength);
  unreadEntries().trace(shown, "OPC UA trust list: " + shown + " not read: " + why, int64_t{now} * 1000);
}

// The whole file at `path` when it is a regular file. Anything else at the
// name (a FIFO, a device, a folder, also one swapped in by a rename after
// the folder was listed) is refused without being opened, so a validation
// never waits on it.
bool readEntry(const std::string& path, std::time_t now, std::string& contents) {
  if (readRegularFile(path, kMaxEntrySize, contents)) return true;
  const int error = errno;
  // A file renamed away since the folder was listed is simply gone.
  if (error == ENOENT) return false;
  const char* refusal = velmora::OwnFileRefusal(error);
  char text[128];
  traceUnread(path,
              error == EFBIG ? "larger than a trust list entry may be"
              : refusal      ? refusal
                             : strerror_r(error, text, sizeof text),
              now);
  return false;
}

std::vector<std::string> readFolder(const std::string& folder, std::time_t now) {
  std::vector<std::string> contents;
  std::error_code ec;
  if (folder.empty()) return contents;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // An operator's sub-folder is no entry; anything else is looked at.
    if (entry.is_directory(ec)) continue;
    std::string file;
    if (readEntry(entry.path().string(), now, file)) contents.push_back(std::move(file));
  }
  return contents;
}

// Certificates are stored as DER (".der") or PEM.
std::vector<X509*> readCertificates(const std::string& folder, std::time_t now) {
  std::vector<X509*> certs;
  for (const std::string& file : readFolder(folder, now)) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(file.size()));
    if (!cert) {
      BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
      cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
    }
    if (cert) certs.push_back(cert);
  }
  return certs;
}

std::vector<X509_CRL*> readCrls(const std::string& folder, std::time_t now) {
  std::vector<X509_CRL*> crls;
  for (const std::string& file : readFolder(folder, now)) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(file.size()));
    if (!crl) {
      BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
      crl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
    }
    if (crl) crls.push_back(crl);
  }
  return crls;
}

// Self-signed by its own key; the key usage may lack certificate signing,
// as application certificates usually do.
bool selfSigned(X509* cert) {
  return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 &&
         X509_verify(cert, X509_get0_pubkey(cert)) == 1;
}

// The checks in the order the status reports them, each first for the
// certificate itself, then for its issuers: the first failed one wins,
// whichever order the verifier met them in.
enum Check { kStructure, kTrust, kTime, kRevoked, kRevocationUnknown, kUse, kChecks };

struct Failures {
  StatusCode by_check[kChecks * 2] = {};
  void note(Check check, StatusCode status) {
    const bool issuer = status == kBadCertificateIssuerTimeInvalid || status == kBadCertificateIssuerRevoked ||
                        status == kBadCertificateIssuerRevocationUnknown ||
                        status == kBadCertificateIssuerUseNotAllowed;
    StatusCode& slot = by_check[check * 2 + (issuer ? 1 : 0)];
    if (slot == kGood) slot = status;
  }
  StatusCode first() const {
    for (StatusCode s : by_check) {
      if (s != kGood) return s;
    }
    return kGood;
  }
};

void classify(Failures& failures, int error, int depth) {
  const bool leaf = depth == 0;
  switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      failures.note(kTime, leaf ? kBadCertificateTimeInvalid : kBadCertificateIssuerTimeInvalid);
      return;
    case X509_V_ERR_CERT_REVOKED:
      failures.note(kRevoked, leaf ? kBadCertificateRevoked : kBadCertificateIssuerRevoked);
      return;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
      failures.note(kRevocationUnknown,
                    leaf ? kBadCertificateRevocationUnknown : kBadCertificateIssuerRevocationUnknown);
      return;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_CA:
      failures.note(kUse, leaf ? kBadCertificateUseNotAllowed : kBadCertificateIssuerUseNotAllowed);
      return;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      failures.note(kTrust, kBadCertificateUntrusted);
      return;
    default:
      failures.note(kStructure, kBadCertificateInvalid);
      return;
  }
}

// Notes every failure and lets the verifier go on, so that the status
// follows the order above. A self-signed certificate has no authority that
// could revoke it: a missing revocation list is no failure for it.
int verifyCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok) return ok;
  const int error = X509_STORE_CTX_get_error(ctx);
  if ((error == X509_V_ERR_UNABLE_TO_GET_CRL || error == X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER) &&
      selfSigned(X509_STORE_CTX_get_current_cert(ctx))) {
    return 1;
  }
  auto* failures = static_cast<Failures*>(X509_STORE_CTX_get_app_data(ctx));
  classify(*failures, error, X509_STORE_CTX_get_error_depth(ctx));
  return 1;
}

std::string hex(ByteView bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

PkiFolders PkiFolders::under(const std::string& program_dir) {
  const std::string root = program_dir + "/pkiserver/";
  return {root + "trusted/certs/", root + "trusted/crl/", root + "issuers/certs/", root + "issuers/crl/",
          root + "rejected/"};
}

bool PkiFolders::create() const {
  bool ok = true;
  for (const std::string* folder : {&trusted_certs, &trusted_crl, &issuer_certs, &issuer_crl, &rejected}) {
    if (folder->empty()) continue;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    ok = ok && fs::is_directory(*folder, ec);
  }
  return ok;
}

TrustStore::TrustStore(PkiFolders folders, size_t max_rejected)
    : folders_(std::move(folders)), max_rejected_(max_rejected) {}

StatusCode TrustStore::validate(ByteView der, std::time_t now, std::string* kept_as) {
  const auto certificate = Certificate::fromDer(der);
  if (!certificate) return kBadCertificateInvalid;
  return validate(*certificate, now, kept_as);
}

StatusCode TrustStore::validate(const Certificate& certificate, std::time_t now, std::string* kept_as) {
  if (kept_as) kept_as->clear();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> issuers(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !issuers || !ctx) return kBadInternalError;

  for (X509* cert : readCertificates(folders_.trusted_certs, now)) {
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
  }
  for (X509* cert : readCertificates(folders_.issuer_certs, now)) sk_X509_push(issuers.get(), cert);
  for (const std::string* folder : {&folders_.trusted_crl, &folders_.issuer_crl}) {
    for (X509_CRL* crl : readCrls(*folder, now)) {
      X509_STORE_add_crl(store.get(), crl);
      X509_CRL_free(crl);
    }
  }

  X509_STORE_set_verify_cb(store.get(), verifyCallback);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate.get(), issuers.get()) != 1) return kBadInternalError;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A certificate in the trusted folder is trusted itself, whoever issued it.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_VERIFY_PARAM_set_time(param, now);

  Failures failures;
  X509_STORE_CTX_set_app_data(ctx.get(), &failures);
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  StatusCode status = failures.first();
  if (!verified && status == kGood) status = kBadCertificateInvalid;
  if (status != kGood) {
    std::string path = reject(certificate);
    if (kept_as) *kept_as = std::move(path);
  }
  return status;
}

std::string TrustStore::reject(const Certificate& certificate) {
  if (folders_.rejected.empty() || max_rejected_ == 0) return {};
  std::lock_guard<std::mutex> lock(rejected_mutex_);
  std::error_code ec;
  fs::create_directories(folders_.rejected, ec);
  const fs::path path = fs::path(folders_.rejected) / (hex(certificate.thumbprint()) + ".der");
  // The folder is reachable by whoever can write files on the controller: a
  // link planted at the name must not carry the peer's bytes elsewhere.
  const bool kept =
      velmora::WriteFileAtomically(path.string(), certificate.der().data(), certificate.der().size(), 0644);
  // Keep the newest ones: the folder must not grow with every refused
  // connection attempt.
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folders_.rejected, ec)) {
    if (entry.is_regular_file(ec)) files.emplace_back(entry.last_write_time(ec), entry.path());
  }
  if (files.size() > max_rejected_) {
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i + max_rejected_ < files.size(); ++i) {
      if (files[i].second != path) fs::remove(files[i].second, ec);
    }
  }
  return kept ? path.string() : std::string();
}

StatusCode checkApplicationUri(const Certificate& certificate, std::string_view application_uri) {
  for (const std::string& uri : certificate.uris()) {
    if (uri == application_uri) return kGood;
  }
  return kBadCertificateUriInvalid;
}

}  // namespace velmora::opcua::crypto
