// Key and certificate files are read only when they are regular files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pki_fixture.h"

namespace velmora::opcua::crypto::test {
namespace {

namespace fs = std::filesystem;

class KeyFilesTest : public PkiFolder {};

// A FIFO, a folder or an oversized file at the name reads as no key and no
// certificate at once, however the name is given; the regular files read.
TEST_F(KeyFilesTest, OnlyRegularFilesOfSensibleSizeAreRead) {
  const PrivateKey& key = sharedKey(2048);
  const Certificate cert = makeCertificate("server", key);
  const std::string pem = key.toPem();
  writeFile(root_ / "key.pem", ByteView(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
  writeFile(root_ / "cert.der", cert.der());
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(root_ / "folder");
  {
    std::ofstream big(root_ / "big.der", std::ios::binary);
    big.seekp((2 << 20) - 1);
    big.put('\0');
  }
  fs::create_symlink(root_ / "fifo", root_ / "link-to-fifo");

  EXPECT_TRUE(endsInTime(
      [&] {
        EXPECT_TRUE(PrivateKey::fromPemFile((root_ / "key.pem").string()).has_value());
        EXPECT_TRUE(Certificate::fromDerFile((root_ / "cert.der").string()).has_value());
        for (const char* name : {"fifo", "link-to-fifo", "folder", "big.der", "missing"}) {
          EXPECT_FALSE(PrivateKey::fromPemFile((root_ / name).string()).has_value()) << name;
          EXPECT_FALSE(Certificate::fromDerFile((root_ / name).string()).has_value()) << name;
        }
      },
      root_ / "fifo"));
}

}  // namespace
}  // namespace velmora::opcua::crypto::test
