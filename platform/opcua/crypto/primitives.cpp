/*
 * Wraps OpenSSL's HMAC, digest, AES-CBC and random generator for the code that derives keys and
 * secures chunks. Unusable AES input is answered with false, while a failing HMAC, digest or
 * random generator throws, so no caller goes on with made-up bytes.
 */
#include "opcua/crypto/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace velmora::opcua::crypto {

namespace {

const EVP_MD* mdOf(HashKind hash) { return hash == HashKind::Sha1 ? EVP_sha1() : EVP_sha256(); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Serves both directions; the key length picks AES-128 or AES-256. `in` must not be a view of
// `out`, which is cleared first and filled only on success.
bool aesCbc(bool encrypt, ByteView key, ByteView iv, ByteView in, Bytes& out) {
  out.clear();
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher || iv.size() != 16 || in.size() % 16 != 0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return false;
  }
  // With OpenSSL's own padding on, encryption would add a block and decryption would try to strip
  // one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes result(in.size() + 16);
  int len = 0;
  int tail = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), result.data(), &len, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx.get(), result.data() + len, &tail) != 1) return false;
  result.resize(static_cast<size_t>(len + tail));
  out = std::move(result);
  return true;
}

}  // namespace

Bytes hmac(HashKind hash, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  static const uint8_t kEmpty = 0;
  // An empty view may hold a null pointer, so a valid address with length 0 is passed instead.
  if (!HMAC(mdOf(hash), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len)) {
    throw std::runtime_error("HMAC failed");
  }
  out.resize(len);
  return out;
}

Bytes digest(HashKind hash, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, mdOf(hash), nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  out.resize(len);
  return out;
}

// Each round appends HMAC(secret, A(i) + seed) and then steps A(i) on by one more HMAC. For 80
// bytes with SHA-256, three rounds give 96 and the last 16 are cut off.
Bytes pHash(HashKind hash, ByteView secret, ByteView seed, size_t length) {
  Bytes out;
  out.reserve(length + hashSize(hash));
  Bytes a = hmac(hash, secret, seed);  // A(1)
  while (out.size() < length) {
    Bytes input = a;
    input.insert(input.end(), seed.begin(), seed.end());
    Bytes block = hmac(hash, secret, input);
    out.insert(out.end(), block.begin(), block.end());
    a = hmac(hash, secret, a);
  }
  out.resize(length);
  return out;
}

bool aesCbcEncrypt(ByteView key, ByteView iv, ByteView plain, Bytes& out) {
  return aesCbc(true, key, iv, plain, out);
}

bool aesCbcDecrypt(ByteView key, ByteView iv, ByteView cipher, Bytes& out) {
  return aesCbc(false, key, iv, cipher, out);
}

Bytes randomBytes(size_t length) {
  Bytes out(length);
  if (length > 0 && RAND_bytes(out.data(), static_cast<int>(length)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

bool equalConstantTime(ByteView a, ByteView b) {
  // CRYPTO_memcmp takes a single length, so the sizes must agree first.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace velmora::opcua::crypto
