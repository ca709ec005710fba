/*
 * Holds RSA private keys and X.509 certificates over OpenSSL and does the signing, verifying,
 * encrypting and decrypting with them. The parsers accept RSA keys only, so the operations need
 * not ask for the key type again. Encryption and decryption share one block loop, as RSA handles a
 * single block at a time. Signatures use PKCS#1 v1.5 padding whatever padding the encryption has.
 * A certificate keeps its DER bytes beside the parsed form, and its thumbprint is taken over
 * those.
 */
#include "opcua/crypto/rsa_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "opcua/crypto/file_read.h"

namespace velmora::opcua::crypto {

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void X509Free::operator()(X509* c) const { X509_free(c); }

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

const EVP_MD* mdOf(HashKind hash) { return hash == HashKind::Sha1 ? EVP_sha1() : EVP_sha256(); }

int paddingOf(RsaPadding p) { return p == RsaPadding::Pkcs1v15 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING; }

// Key and certificate files are a few kilobytes.
constexpr size_t kMaxKeyFileSize = 1 << 20;

// A null key counts as not RSA, so a failed parse and a wrong key type take the same way out. Keys
// restricted to RSA-PSS have another id and are refused too.
bool isRsa(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// One RSA operation per block; `in_block` bytes in, at most `out_block` out.
template <typename Init, typename Op>
bool rsaBlocks(EVP_PKEY* key, RsaPadding padding, ByteView in, size_t in_block, Bytes& out, Init init, Op op) {
  out.clear();
  if (!key || in_block == 0) return false;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The padding can be set only after `init` has chosen the operation.
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), paddingOf(padding)) != 1) return false;
  // OAEP uses a hash for its label and one for its mask; both are set to SHA-1 so that the two
  // ends agree.
  if (padding == RsaPadding::OaepSha1 && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
                                          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)) {
    return false;
  }
  const size_t key_bytes = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes result;
  for (size_t pos = 0; pos < in.size(); pos += in_block) {
    const size_t n = std::min(in_block, in.size() - pos);
    size_t len = key_bytes;
    const size_t at = result.size();
    // Grows by a whole key size, the most one operation writes, then shrinks to what it wrote: a
    // decrypted block is shorter than the key. With blocks of 214, 300 bytes go through as 214 and
    // 86.
    result.resize(at + key_bytes);
    if (op(ctx.get(), result.data() + at, &len, in.data() + pos, n) != 1) return false;
    result.resize(at + len);
  }
  out = std::move(result);
  return true;
}

}  // namespace

size_t rsaPlainBlockSize(RsaPadding padding, size_t key_bytes) {
  // PKCS#1 v1.5 costs at least 11 bytes, OAEP with SHA-1 twice the 20-byte hash plus 2. A 256-byte
  // key thus leaves 245 or 214; 0 means the key is too small for any text.
  const size_t overhead = padding == RsaPadding::Pkcs1v15 ? 11 : 42;
  return key_bytes > overhead ? key_bytes - overhead : 0;
}

std::optional<PrivateKey> PrivateKey::generate(unsigned bits) {
  // The bit count is a variadic argument that OpenSSL reads as size_t, so the cast is required.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key) return std::nullopt;
  return PrivateKey(key);
}

// Passing a pass phrase argument keeps OpenSSL from prompting for one at the terminal.
std::optional<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  // An empty pass phrase: the key file is kept without one.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!isRsa(key)) {
    // The key may be null here, which EVP_PKEY_free accepts.
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return PrivateKey(key);
}

std::optional<PrivateKey> PrivateKey::fromPemFile(const std::string& path) {
  std::string text;
  if (!readRegularFile(path, kMaxKeyFileSize, text)) return std::nullopt;
  return fromPem(text);
}

// The key is written unencrypted, so the text must be guarded like the key itself; an empty string
// means failure.
std::string PrivateKey::toPem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's memory, so it is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

unsigned PrivateKey::bits() const { return static_cast<unsigned>(EVP_PKEY_get_bits(key_.get())); }

Bytes PrivateKey::sign(HashKind hash, ByteView data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // `pctx` belongs to `ctx` and must not be freed on its own.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, mdOf(hash), nullptr, key_.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  size_t len = 0;
  // The first call only asks for the largest signature size, the second signs and sets the actual
  // length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) return {};
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

bool PrivateKey::decrypt(RsaPadding padding, ByteView cipher, Bytes& plain) const {
  const size_t key_bytes = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
  // The cipher text must be whole key-size blocks: 512 bytes suit a 256-byte key, 500 do not.
  // Empty input is refused here because the block loop would run zero times and report success.
  if (cipher.empty() || key_bytes == 0 || cipher.size() % key_bytes != 0) {
    plain.clear();
    return false;
  }
  return rsaBlocks(key_.get(), padding, cipher, key_bytes, plain, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

std::optional<Certificate> Certificate::fromDer(ByteView der) {
  if (der.empty()) return std::nullopt;
  const unsigned char* p = der.data();
  // d2i_X509 moves `p` past what it parsed, which the test for trailing bytes relies on.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  // Bytes after the certificate would go unsigned and unchecked.
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return std::nullopt;
  }
  // The key is borrowed from the certificate, so only the certificate is freed on refusal.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!isRsa(key)) {
    X509_free(cert);
    return std::nullopt;
  }
  return Certificate(cert, Bytes(der.begin(), der.end()));
}

// Expects raw DER; a PEM file fails to parse.
std::optional<Certificate> Certificate::fromDerFile(const std::string& path) {
  std::string text;
  if (!readRegularFile(path, kMaxKeyFileSize, text)) return std::nullopt;
  return fromDer(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// SHA-1 whatever the policy's hash, always 20 bytes.
Bytes Certificate::thumbprint() const { return digest(HashKind::Sha1, der_); }

unsigned Certificate::publicKeyBits() const {
  return static_cast<unsigned>(EVP_PKEY_get_bits(X509_get0_pubkey(cert_.get())));
}

std::vector<std::string> Certificate::uris() const {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  // No alternative names, or an extension that does not decode, gives an empty list.
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_URI) {
      const ASN1_IA5STRING* s = name->d.uniformResourceIdentifier;
      // Copied by length, so a zero byte inside the URI stays visible to a comparison instead of
      // cutting it short.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string Certificate::commonName() const {
  X509_NAME* subject = X509_get_subject_name(cert_.get());
  // Takes the first common name if there are several; a subject without one gives an empty string.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  // Converts from whichever ASN.1 string type the certificate uses and allocates the buffer freed
  // below.
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

bool Certificate::verify(HashKind hash, ByteView data, ByteView signature) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, mdOf(hash), nullptr, X509_get0_pubkey(cert_.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // OpenSSL answers 0 for a wrong signature and may answer a negative value for other errors, so
  // only 1 counts.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

bool Certificate::encrypt(RsaPadding padding, ByteView plain, Bytes& cipher) const {
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  // A key too small for the padding gives a block of 0, which rsaBlocks refuses.
  const size_t block = rsaPlainBlockSize(padding, static_cast<size_t>(EVP_PKEY_get_size(key)));
  if (plain.empty()) {
    cipher.clear();
    return false;
  }
  return rsaBlocks(key, padding, plain, block, cipher, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

bool Certificate::matches(const PrivateKey& key) const {
  // Compares the public parts; anything but 1, such as differing key types, is no match.
  return EVP_PKEY_eq(X509_get0_pubkey(cert_.get()), key.get()) == 1;
}

}  // namespace velmora::opcua::crypto
