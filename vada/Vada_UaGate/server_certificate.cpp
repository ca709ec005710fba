/*
 * Keeps the server's certificate and private key on disk and loads them as one matching pair.
 * PrepareServerCertificate creates the folders, has both files made when either cannot be read and
 * generation is on, and then loads from disk, so a fresh pair and an installed pair pass the same
 * checks. The steps hand data to each other only through the two files. OpenSSL objects sit in
 * unique_ptr aliases until a "set0" or push call passes ownership on, and both main functions
 * empty OpenSSL's error queue before they report.
 */
#include "server_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/driver_trace.h"
#include "foundation/atomic_file.h"

namespace velmora::vada::ua {
namespace {

// A year of 365 days. Leap days are not added, so a certificate of 20 years (630720000 seconds)
// ends some days before its calendar anniversary.
constexpr int64_t kSecondsPerYear = 31536000;

// The free function is part of the type, so the pointers below need no deleter object when they
// are made; a null pointer never reaches Free.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
// Frees the stack together with the names in it, so a name pushed successfully must not be freed
// again.
void FreeNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeNames>>;

// Null on any failure; GenerateServerCertificate then skips the certificate and reports both files
// as failed.
Key MakeKey(int bits) {
  KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  // Must start as null: only then does EVP_PKEY_keygen allocate the key itself.
  EVP_PKEY* key = nullptr;
  // These calls report some failures with negative values, so a test against zero alone would miss
  // them. The key length can be set only after the init call.
  if (context == nullptr || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0 || EVP_PKEY_keygen(context.get(), &key) <= 0) {
    return nullptr;
  }
  return Key(key);
}

// An empty field stays out of the subject; a value the field refuses (a
// country of more than two letters) too.
void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  // Position -1 with set 0 appends the entry as a component of its own, so the order of the calls
  // is the order in the subject.
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                             static_cast<int>(value.size()), -1, 0);
}

// Serves the name types whose value is an IA5 string: URI, DNS and e-mail. When memory runs out
// the name is left out and the caller is not told.
void AddTextName(GENERAL_NAMES* names, int type, const std::string& text) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  // Either allocation may have failed here; both free functions accept null.
  if (name == nullptr || value == nullptr || ASN1_STRING_set(value, text.data(), static_cast<int>(text.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(value);
    return;
  }
  // The name owns the value from here on, so freeing the name is enough if the push fails.
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) <= 0) GENERAL_NAME_free(name);
}

// The application URI, DNS names and addresses as built names: a text from
// the configuration never becomes part of an extension's configuration string.
bool AddAlternativeNames(X509* cert, const CertificateRequest& request) {
  Names names(sk_GENERAL_NAME_new_null());
  if (names == nullptr) return false;
  if (!request.application_uri.empty()) AddTextName(names.get(), GEN_URI, request.application_uri);
  for (const std::string& dns : request.dns_names) AddTextName(names.get(), GEN_DNS, dns);
  if (!request.email.empty()) AddTextName(names.get(), GEN_EMAIL, request.email);
  for (const std::string& ip : request.ip_addresses) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
    if (address == nullptr) {
      DriverTracePrintf("Warning: the certificate's IP address list holds no address \"%s\".", ip.c_str());
      // One bad entry costs only itself; the certificate is still made with the remaining names.
      continue;
    }
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_OCTET_STRING_free(address);
      continue;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) GENERAL_NAME_free(name);
  }
  // The extension must hold at least one name, so without names it is left out, and that counts as
  // success.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return true;
  // The names are encoded into the certificate and stay owned here. The 0 marks the extension as
  // not critical.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// `value` is read in the syntax of OpenSSL's configuration files, so pass only fixed texts from
// the code, as MakeCertificate does.
bool AddExtension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr) return false;
  // The certificate takes a copy, so the extension is freed whether or not it was added.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// Fills the certificate in an order that matters: subject before issuer, public key before the key
// identifiers, signature last. The key is only borrowed. Null on failure, except for subject
// fields and alternative names that were left out.
Cert MakeCertificate(const CertificateRequest& request, EVP_PKEY* key) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  if (cert == nullptr || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // A certificate made again usually has the same issuer name, so a random serial number is what
  // tells the two apart.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial number object, so the returned pointer needs no free.
  const bool serial_set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  if (!serial_set) return nullptr;

  // Limited before the multiplication below, which would overflow for a huge configured number.
  const int64_t years = ClampedYearsValid(request.years_valid);
  // One reading of the clock serves both dates, so the validity is exactly the wanted number of
  // seconds.
  time_t now = time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(years * kSecondsPerYear), &now) ==
          nullptr) {
    return nullptr;
  }

  // Points into the certificate, so the entries added below change its subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddNameEntry(name, "O", request.organization);
  AddNameEntry(name, "OU", request.organization_unit);
  AddNameEntry(name, "L", request.locality);
  AddNameEntry(name, "ST", request.state);
  AddNameEntry(name, "C", request.country);
  AddNameEntry(name, "CN", request.common_name);
  AddNameEntry(name, "DC", request.host_name);
  // The issuer is a copy of the subject, so this has to follow the last entry.
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) return nullptr;

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are the same certificate; the key identifiers are derived from it.
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The authority key identifier is taken from the issuer's subject key identifier, which is why
  // that one is added first.
  if (!AddExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), &context, NID_key_usage,
                    "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") ||
      !AddExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExtension(cert.get(), &context, NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), &context, NID_authority_key_identifier, "keyid:always") ||
      !AddAlternativeNames(cert.get(), request)) {
    return nullptr;
  }
  // The signature covers all the fields above; a later change would invalidate it. The call
  // returns the signature's size, 0 on failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// `ok` tells a failed read from an empty file, which the text alone may not.
std::string ReadFileText(const std::string& path, bool& ok) {
  std::vector<uint8_t> bytes;
  ok = ReadWholeFile(path, &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Never waits on a FIFO at the name (see OpenFileToRead).
bool Readable(const std::string& path) {
  const int fd = OpenFileToRead(path);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Errors are not reported; a folder that could not be made shows when a file in it is written or
// read. The mode is also set on a folder that already exists, and on the last folder of the path
// only.
void MakeFolder(const std::string& path, std::filesystem::perms mode) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  std::filesystem::permissions(path, mode, std::filesystem::perm_options::replace, error);
}

}  // namespace

// Expects `program_dir` without a slash at its end. The store folders keep theirs, so a file name
// can be appended directly.
PkiPaths::PkiPaths(const std::string& program_dir)
    : certificate(program_dir + "/pkiserver/own/certs/uaserver.der"),
      private_key(program_dir + "/pkiserver/own/private/uaserver.pem"),
      trusted_certs(program_dir + "/pkiserver/trusted/certs/"),
      trusted_crl(program_dir + "/pkiserver/trusted/crl/"),
      issuer_certs(program_dir + "/pkiserver/issuers/certs/"),
      issuer_crl(program_dir + "/pkiserver/issuers/crl/"),
      rejected(program_dir + "/pkiserver/rejected/") {}

int64_t ClampedYearsValid(int64_t years) { return std::clamp<int64_t>(years, 1, 100); }

bool GenerateServerCertificate(const CertificateRequest& request, const std::string& certificate_path,
                               const std::string& key_path) {
  Key key = MakeKey(request.key_bits);
  Cert cert = key != nullptr ? MakeCertificate(request, key.get()) : nullptr;
  // Each result starts as failed, so a missing key or certificate is traced for both files. The
  // two writes are independent: one failing does not stop the other.
  int der_result = 1;
  int pem_result = 1;
  if (cert != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length > 0 && WriteFileAtomically(certificate_path, der, static_cast<uint64_t>(length), 0644)) der_result = 0;
    OPENSSL_free(der);
    Bio memory(BIO_new(BIO_s_mem()));
    if (memory != nullptr &&
        PEM_write_bio_PrivateKey(memory.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* pem = nullptr;
      // The pointer leads into the BIO's own buffer: nothing to free, but it must be wiped before
      // `memory` goes out of scope.
      const long pem_length = BIO_get_mem_data(memory.get(), &pem);
      if (pem_length > 0 && WriteFileAtomically(key_path, pem, static_cast<uint64_t>(pem_length), 0600)) {
        pem_result = 0;
      }
      OPENSSL_cleanse(pem, static_cast<size_t>(pem_length));
    }
  }
  // A refused subject field leaves an entry in the thread's error queue even on success; later
  // OpenSSL calls could take it for their own.
  ERR_clear_error();
  if (der_result != 0) DriverTracePrintf("Error, The Certificate (DER) generation failed. Result=%X", der_result);
  if (pem_result != 0) DriverTracePrintf("Error, The Certificate (PEM) generation failed. Result=%X", pem_result);
  return der_result == 0 && pem_result == 0;
}

void CreatePkiFolders(const PkiPaths& paths) {
  const std::filesystem::path own_certs = std::filesystem::path(paths.certificate).parent_path();
  const std::filesystem::path own_private = std::filesystem::path(paths.private_key).parent_path();
  using std::filesystem::perms;
  const perms shared = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                       perms::others_exec;
  MakeFolder(own_certs.string(), shared);
  MakeFolder(own_private.string(), perms::owner_all);
  for (const std::string* folder :
       {&paths.trusted_certs, &paths.trusted_crl, &paths.issuer_certs, &paths.issuer_crl, &paths.rejected}) {
    MakeFolder(*folder, shared);
  }
}

bool PrepareServerCertificate(const PkiPaths& paths, const ServerSettings& settings, ServerCertificate& out) {
  CreatePkiFolders(paths);
  // Key and certificate only work as a pair, so one unreadable file has both made again, replacing
  // the readable one. Files that open but do not decode are not remade.
  if ((!Readable(paths.certificate) || !Readable(paths.private_key)) &&
      settings.certificate_settings.enable_self_signed) {
    DriverTracePrintf("Info: The server automatically generates a certificate.");
    // The result is not needed: if a file was not written, or the two do not match, the loading
    // below finds out.
    GenerateServerCertificate(settings.certificate, paths.certificate, paths.private_key);
  }
  bool ok = false;
  const std::string der = ReadFileText(paths.certificate, ok);
  // d2i_X509 moves the pointer it is given, hence a separate variable.
  const auto* der_bytes = reinterpret_cast<const unsigned char*>(der.data());
  Cert cert(ok ? d2i_X509(nullptr, &der_bytes, static_cast<long>(der.size())) : nullptr);
  if (cert == nullptr) {
    DriverTracePrintf("Error: Load Certificate failed, %s", ok ? "BadCertificateInvalid" : "BadNotFound");
  } else {
    std::string pem = ReadFileText(paths.private_key, ok);
    // The BIO reads from `pem` without copying it, so the string must stay unchanged until the key
    // is parsed.
    Bio memory(ok ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : nullptr);
    // Without a callback the last argument is taken as the password; a null there would let
    // OpenSSL ask for one on the terminal.
    Key key(memory != nullptr ? PEM_read_bio_PrivateKey(memory.get(), nullptr, nullptr, const_cast<char*>(""))
                              : nullptr);
    // `ok` still tells about the read: true means the key was read but did not decode or does not
    // belong to the certificate.
    if (key == nullptr || X509_check_private_key(cert.get(), key.get()) != 1) {
      DriverTracePrintf("Error: Load Private Key failed, %s", ok ? "BadSecurityChecksFailed" : "BadNotFound");
      OPENSSL_cleanse(pem.data(), pem.size());
      // Marks the failure for the final check. `out` is filled only when both parts fit, and keeps
      // its old content otherwise.
      cert.reset();
    } else {
      out.der.assign(der.begin(), der.end());
      out.private_key_pem = std::move(pem);
    }
  }
  ERR_clear_error();
  if (cert == nullptr) {
    DriverTracePrintf("Error: The server certificate was not found.");
    return false;
  }
  return true;
}

}  // namespace velmora::vada::ua
