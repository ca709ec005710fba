#pragma once
// RSA keys and X.509 certificates as the secure channel uses them: signing
// and verifying with the policy's hash, and encrypting in the policy's RSA
// blocks (each plain block as large as the padding leaves room for, each
// cipher block as large as the key).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/crypto/primitives.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace velmora::opcua::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
struct X509Free {
  void operator()(X509* c) const;
};

// Plain and cipher block sizes of RSA with this padding and key.
size_t rsaPlainBlockSize(RsaPadding padding, size_t key_bytes);

class PrivateKey {
 public:
  static std::optional<PrivateKey> generate(unsigned bits);
  static std::optional<PrivateKey> fromPem(std::string_view pem);
  static std::optional<PrivateKey> fromPemFile(const std::string& path);

  std::string toPem() const;
  unsigned bits() const;
  size_t bytes() const { return bits() / 8; }

  Bytes sign(HashKind hash, ByteView data) const;  // empty on failure
  // Decrypts whole cipher blocks; false when any block fails.
  bool decrypt(RsaPadding padding, ByteView cipher, Bytes& plain) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit PrivateKey(EVP_PKEY* key) : key_(key, PkeyFree{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

class Certificate {
 public:
  static std::optional<Certificate> fromDer(ByteView der);
  static std::optional<Certificate> fromDerFile(const std::string& path);

  const Bytes& der() const { return der_; }
  Bytes thumbprint() const;  // SHA-1 of the DER
  unsigned publicKeyBits() const;
  size_t publicKeyBytes() const { return publicKeyBits() / 8; }
  // The URIs of the subject alternative names (the application URI).
  std::vector<std::string> uris() const;
  std::string commonName() const;  // empty when the subject has none

  bool verify(HashKind hash, ByteView data, ByteView signature) const;
  bool encrypt(RsaPadding padding, ByteView plain, Bytes& cipher) const;
  // Whether the public key belongs to this private key.
  bool matches(const PrivateKey& key) const;

  X509* get() const { return cert_.get(); }

 private:
  Certificate(X509* cert, Bytes der) : cert_(cert, X509Free{}), der_(std::move(der)) {}
  std::shared_ptr<X509> cert_;
  Bytes der_;
};

}  // namespace velmora::opcua::crypto
