/*
 * Turns a filled request into a signed X.509 certificate with OpenSSL. Later steps read what
 * earlier ones put into the certificate, above all when it is its own issuer, so names and public
 * key come before the extensions and the signature comes last. The result is encoded to DER and
 * parsed back through Certificate::fromDer, so it meets the same conditions as one read from a
 * file.
 */
#include "opcua/crypto/certificate_builder.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmora::opcua::crypto {

namespace {

bool addName(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value counts as success and leaves the field out of the subject.
  if (value.empty()) return true;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // OpenSSL computes the key identifiers from these two certificates, so both must be known before
  // the value is parsed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A name list of the configuration syntax; a value with a comma would
// split, so such a name is refused rather than misread.
bool appendNames(std::string& list, const char* kind, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (n.find(',') != std::string::npos || n.empty()) return false;
    // The comma goes in only when the list already holds an entry, so calls for different kinds
    // can share one list: hosts a and b give "DNS:a,DNS:b".
    if (!list.empty()) list += ',';
    list += kind;
    list += ':';
    list += n;
  }
  return true;
}

}  // namespace

std::optional<Certificate> buildCertificate(const CertificateRequest& request, const PrivateKey& subject_key,
                                            const Certificate* issuer, const PrivateKey& issuer_key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which the extensions below need.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return std::nullopt;

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (request.serial != 0) {
    BN_set_word(serial.get(), request.serial);
  } else {
    BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  }
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return std::nullopt;

  const std::time_t start = request.not_before != 0 ? request.not_before : std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<std::time_t>(start + request.valid_seconds))) {
    return std::nullopt;
  }

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!addName(subject, "DC", request.domain_component) || !addName(subject, "C", request.country) ||
      !addName(subject, "ST", request.state) || !addName(subject, "L", request.locality) ||
      !addName(subject, "O", request.organization) || !addName(subject, "OU", request.organization_unit) ||
      !addName(subject, "CN", request.common_name)) {
    return std::nullopt;
  }
  // Without an issuer the certificate names its own subject as issuer, so the subject must be
  // complete by now, and issuer_key must be the subject's own key for the signature to verify.
  X509* signer = issuer ? issuer->get() : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), subject_key.get()) != 1) {
    return std::nullopt;
  }

  std::string alt;
  if (!request.application_uri.empty()) {
    if (!appendNames(alt, "URI", {request.application_uri})) return std::nullopt;
  }
  if (!appendNames(alt, "DNS", request.dns_names) || !appendNames(alt, "IP", request.ip_addresses)) {
    return std::nullopt;
  }
  const bool ca = request.certificate_authority;
  // The order matters: "hash" digests the public key set above, and a self-signed certificate
  // takes its authority identifier from the subject identifier added just before.
  if (!addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
      !addExtension(cert.get(), signer, NID_key_usage,
                    ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                       : "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment") ||
      !addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") ||
      (!ca && !addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth")) ||
      (!alt.empty() && !addExtension(cert.get(), signer, NID_subject_alt_name, alt))) {
    return std::nullopt;
  }
  // X509_sign answers the signature's length, so success is any value above zero.
  if (X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) <= 0) return std::nullopt;

  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return std::nullopt;
  Bytes bytes(der, der + len);
  OPENSSL_free(der);
  return Certificate::fromDer(bytes);
}

}  // namespace velmora::opcua::crypto
