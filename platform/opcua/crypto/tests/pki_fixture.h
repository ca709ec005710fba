#pragma once
// Keys, certificates, revocation lists and "pkiserver" folders for the
// security tests, plus a way to ask the openssl tool for reference values.
#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>

#include "opcua/crypto/certificate_builder.h"
#include "opcua/crypto/trust_store.h"
#include "text/hex_digit.h"

namespace velmora::opcua::crypto::test {

inline std::string toHex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline Bytes fromHex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    const int v = HexDigitValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Runs a shell command and answers its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

inline void writeFile(const std::filesystem::path& path, ByteView data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file with the given bytes for the openssl tool, removed at the end.
struct TempFile {
  explicit TempFile(ByteView data) {
    static int counter = 0;
    path = (std::filesystem::temp_directory_path() /
            ("velmora_crypto_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
               .string();
    writeFile(path, data);
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

// RSA key generation is slow: one key per size for the whole test program.
inline const PrivateKey& sharedKey(unsigned bits, int which = 0) {
  static std::map<std::pair<unsigned, int>, PrivateKey> keys;
  auto it = keys.find({bits, which});
  if (it == keys.end()) it = keys.emplace(std::make_pair(bits, which), *PrivateKey::generate(bits)).first;
  return it->second;
}

inline constexpr int64_t kYear = 365 * 24 * 3600;

inline Certificate makeCertificate(const std::string& name, const PrivateKey& key, const Certificate* issuer = nullptr,
                                   const PrivateKey* issuer_key = nullptr, std::time_t not_before = 0,
                                   int64_t valid = kYear, bool ca = false, uint64_t serial = 0) {
  CertificateRequest request;
  request.common_name = name;
  request.organization = "Velmora tests";
  request.application_uri = "urn:test:" + name;
  request.dns_names = {"localhost"};
  // An hour back by default: a test's clock read a moment before stays inside.
  request.not_before = not_before != 0 ? not_before : std::time(nullptr) - 3600;
  request.valid_seconds = valid;
  request.certificate_authority = ca;
  request.serial = serial;
  auto cert = buildCertificate(request, key, issuer, issuer_key ? *issuer_key : key);
  EXPECT_TRUE(cert.has_value());
  return *cert;
}

// A revocation list of `issuer` that revokes the given serial numbers.
inline Bytes makeCrl(const Certificate& issuer, const PrivateKey& issuer_key, std::vector<uint64_t> revoked,
                     std::time_t now) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.get()));
  ASN1_TIME* last = ASN1_TIME_set(nullptr, now - 3600);
  ASN1_TIME* next = ASN1_TIME_set(nullptr, now + kYear);
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  for (uint64_t serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set_uint64(number, serial);
    X509_REVOKED_set_serialNumber(entry, number);
    X509_REVOKED_set_revocationDate(entry, last);
    X509_CRL_add0_revoked(crl, entry);
    ASN1_INTEGER_free(number);
  }
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, issuer_key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509_CRL(crl, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return out;
}

// Runs `reads` and answers whether they ended within a bound no healthy run
// nears. If they hang on the FIFO, its readers are let go (a writer opens and
// closes it) so that the test fails instead of hanging.
inline bool endsInTime(const std::function<void()>& reads, const std::filesystem::path& fifo,
                       const std::function<void()>& before_release = [] {}) {
  auto done = std::async(std::launch::async, reads);
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
  before_release();
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

// A fresh program directory with its "pkiserver" folders, removed at the end.
class PkiFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("velmora_pki_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(root_);
    folders_ = PkiFolders::under(root_.string());
    ASSERT_TRUE(folders_.create());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void trust(const Certificate& cert, const std::string& file) {
    writeFile(std::filesystem::path(folders_.trusted_certs) / file, cert.der());
  }
  size_t rejectedCount() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folders_.rejected)) ++n;
    return n;
  }

  std::filesystem::path root_;
  PkiFolders folders_;
};

}  // namespace velmora::opcua::crypto::test
