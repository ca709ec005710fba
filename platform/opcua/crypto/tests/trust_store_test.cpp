// Client certificate trust against the "pkiserver" folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "pki_fixture.h"
#include "trace_capture.h"

namespace velmora::opcua::crypto::test {
namespace {

namespace fs = std::filesystem;

class TrustStoreTest : public PkiFolder {
 protected:
  std::time_t now_ = std::time(nullptr);
};

TEST_F(TrustStoreTest, AnUntrustedClientIsRefusedKeptAndAcceptedOnceTrusted) {
  const Certificate client = makeCertificate("client", sharedKey(2048));
  TrustStore store(folders_);
  EXPECT_EQ(store.validate(client, now_), kBadCertificateUntrusted);
  ASSERT_EQ(rejectedCount(), 1u);
  // The operator moves it from the rejected folder into the trust list.
  const fs::path rejected = fs::directory_iterator(folders_.rejected)->path();
  EXPECT_EQ(readFile(rejected), client.der());
  fs::rename(rejected, fs::path(folders_.trusted_certs) / rejected.filename());
  EXPECT_EQ(store.validate(client, now_), kGood);
  EXPECT_EQ(rejectedCount(), 0u);
  // PEM in the trust list counts too.
  EXPECT_EQ(store.validate(ByteView(Bytes{1, 2, 3}), now_), kBadCertificateInvalid);
}

TEST_F(TrustStoreTest, TimeValidityFollowsTheCallersClock) {
  const Certificate client = makeCertificate("client", sharedKey(2048), nullptr, nullptr, now_, kYear);
  trust(client, "client.der");
  TrustStore store(folders_);
  EXPECT_EQ(store.validate(client, now_ + 10), kGood);
  EXPECT_EQ(store.validate(client, now_ - 3600), kBadCertificateTimeInvalid);
  EXPECT_EQ(store.validate(client, now_ + 2 * kYear), kBadCertificateTimeInvalid);
}

// A client issued by an authority: trusted through the authority, revoked
// through its list, unknown without a list, untrusted when the authority
// is only an issuer.
TEST_F(TrustStoreTest, AuthorityIssuedClientsFollowTrustAndRevocationLists) {
  const PrivateKey& ca_key = sharedKey(2048, 2);
  const Certificate ca = makeCertificate("authority", ca_key, nullptr, nullptr, now_ - 3600, 10 * kYear, true);
  const Certificate good = makeCertificate("good", sharedKey(2048), &ca, &ca_key, now_ - 3600, kYear, false, 1001);
  const Certificate revoked = makeCertificate("revoked", sharedKey(2048), &ca, &ca_key, now_ - 3600, kYear, false, 1002);
  TrustStore store(folders_);

  writeFile(fs::path(folders_.issuer_certs) / "ca.der", ca.der());
  EXPECT_EQ(store.validate(good, now_), kBadCertificateUntrusted);

  fs::rename(fs::path(folders_.issuer_certs) / "ca.der", fs::path(folders_.trusted_certs) / "ca.der");
  EXPECT_EQ(store.validate(good, now_), kBadCertificateRevocationUnknown);

  writeFile(fs::path(folders_.trusted_crl) / "ca.crl", makeCrl(ca, ca_key, {1002}, now_));
  EXPECT_EQ(store.validate(good, now_), kGood);
  EXPECT_EQ(store.validate(revoked, now_), kBadCertificateRevoked);
  EXPECT_EQ(store.validate(good, now_ + 20 * kYear), kBadCertificateTimeInvalid);
}

TEST_F(TrustStoreTest, RevokedAuthorityRevokesWhatItIssued) {
  const PrivateKey& root_key = sharedKey(2048, 2);
  const Certificate root = makeCertificate("root", root_key, nullptr, nullptr, now_ - 3600, 10 * kYear, true);
  const PrivateKey& ca_key = sharedKey(2048, 3);
  const Certificate ca = makeCertificate("sub", ca_key, &root, &root_key, now_ - 3600, 5 * kYear, true, 77);
  const Certificate client = makeCertificate("client", sharedKey(2048), &ca, &ca_key, now_ - 3600, kYear, false, 5);
  trust(root, "root.der");
  writeFile(fs::path(folders_.issuer_certs) / "sub.der", ca.der());
  writeFile(fs::path(folders_.issuer_crl) / "sub.crl", makeCrl(ca, ca_key, {}, now_));
  writeFile(fs::path(folders_.trusted_crl) / "root.crl", makeCrl(root, root_key, {}, now_));
  TrustStore store(folders_);
  EXPECT_EQ(store.validate(client, now_), kGood);
  writeFile(fs::path(folders_.trusted_crl) / "root.crl", makeCrl(root, root_key, {77}, now_));
  EXPECT_EQ(store.validate(client, now_), kBadCertificateIssuerRevoked);
}

TEST_F(TrustStoreTest, TheRejectedFolderKeepsOnlyTheNewest) {
  TrustStore store(folders_, 3);
  std::vector<Certificate> refused;
  for (uint64_t serial = 1; serial <= 5; ++serial) {
    refused.push_back(makeCertificate("client", sharedKey(2048), nullptr, nullptr, now_, kYear, false, serial));
    // Distinct modification times, so that "newest" is well defined.
    EXPECT_EQ(store.validate(refused.back(), now_), kBadCertificateUntrusted);
    for (const auto& e : fs::directory_iterator(folders_.rejected)) {
      fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::seconds(10));
    }
  }
  EXPECT_EQ(rejectedCount(), 3u);
  std::string newest = toHex(refused.back().thumbprint());
  for (char& ch : newest) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(fs::exists(fs::path(folders_.rejected) / (newest + ".der")));
}

// Anyone who can write files on the controller can plant a link where the
// next refused certificate will be kept; the peer's bytes must not follow it.
TEST_F(TrustStoreTest, ALinkPlantedAtARejectedNameIsReplacedNotFollowed) {
  const Certificate client = makeCertificate("client", sharedKey(2048));
  std::string name = toHex(client.thumbprint());
  for (char& ch : name) ch = static_cast<char>(std::toupper(ch));
  const fs::path outside = root_ / "outside.txt";
  { std::ofstream(outside) << "kept"; }
  fs::create_directories(folders_.rejected);
  const fs::path planted = fs::path(folders_.rejected) / (name + ".der");
  fs::create_symlink(outside, planted);
  TrustStore store(folders_);
  EXPECT_EQ(store.validate(client, now_), kBadCertificateUntrusted);
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(readFile(planted), client.der());
  EXPECT_EQ(readFile(outside), (Bytes{'k', 'e', 'p', 't'}));
}

// Anyone who can write files on the controller can put a FIFO into the trust
// list: it is left unopened and named in the trace, and the certificates
// beside it count as before.
TEST_F(TrustStoreTest, AFifoInTheTrustListIsNeitherWaitedOnNorStopsTheOthers) {
  testing_support::TraceCapture capture;
  const Certificate trusted = makeCertificate("trusted", sharedKey(2048));
  const Certificate stranger = makeCertificate("stranger", sharedKey(2048, 1));
  trust(trusted, "trusted.der");
  const fs::path fifo = fs::path(folders_.trusted_certs) / "planted.der";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  TrustStore store(folders_);
  EXPECT_TRUE(endsInTime(
      [&] {
        EXPECT_EQ(store.validate(trusted, now_), kGood);
        EXPECT_EQ(store.validate(stranger, now_), kBadCertificateUntrusted);
      },
      fifo));
  EXPECT_EQ(testing_support::TraceCapture::Count("OPC UA trust list: " + fifo.string() +
                                                 " not read: not a regular file\n"),
            1);
}

// A rename loop swaps a FIFO and a certificate at one name of the trust list
// while validations run: whichever a validation meets there, it never waits,
// and the certificates beside it still validate.
TEST_F(TrustStoreTest, AFifoSwappedInByRenamesIsNeverWaitedOn) {
  testing_support::TraceCapture capture;
  const Certificate trusted = makeCertificate("trusted", sharedKey(2048));
  const Certificate swapped = makeCertificate("swapped", sharedKey(2048, 1));
  trust(trusted, "trusted.der");
  const fs::path name = fs::path(folders_.trusted_certs) / "swapped.der";
  const fs::path staging = root_ / "staging";
  fs::create_directories(staging);
  // One FIFO throughout, with a second name outside the trust list that a
  // hung reader can be let go through.
  const fs::path kept_fifo = staging / "kept";
  ASSERT_EQ(::mkfifo(kept_fifo.c_str(), 0644), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      const fs::path fifo = staging / "fifo";
      const fs::path cert = staging / "cert.der";
      if (::link(kept_fifo.c_str(), fifo.c_str()) == 0) std::rename(fifo.c_str(), name.c_str());
      writeFile(cert, swapped.der());
      std::rename(cert.c_str(), name.c_str());
      ++swaps;
    }
  });
  TrustStore store(folders_);
  int good = 0;
  const bool ended = endsInTime(
      [&] {
        for (int i = 0; i < 200; ++i) good += store.validate(trusted, now_) == kGood;
      },
      kept_fifo, [&] { stop = true; });
  stop = true;
  swapper.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(good, 200);
  EXPECT_GT(swaps.load(), 0);
  // The loop ends with the certificate at the name, which then counts.
  EXPECT_EQ(store.validate(swapped, now_), kGood);
}

TEST_F(TrustStoreTest, ApplicationUriMustBeInTheCertificate) {
  const Certificate client = makeCertificate("client", sharedKey(2048));
  EXPECT_EQ(checkApplicationUri(client, "urn:test:client"), kGood);
  EXPECT_EQ(checkApplicationUri(client, "urn:test:other"), kBadCertificateUriInvalid);
  EXPECT_EQ(checkApplicationUri(client, ""), kBadCertificateUriInvalid);
}

}  // namespace
}  // namespace velmora::opcua::crypto::test
