// The server certificate: made self-signed with OpenSSL when missing, read
// back by the openssl tool, and loaded for the endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/driver_trace.h"
#include "server_certificate.h"
#include "user_certificate.h"
#include "uagate_fixture.h"

namespace velmora::vada::ua::testing {
namespace {

// Returns what the command prints on standard output; its exit status is dropped, so tests judge
// by the text. The pipe's deleter waits for the command to end, so a file it writes is complete on
// return.
std::string Shell(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

uint32_t Mode(const std::string& path) {
  struct stat status {};
  // A failed stat gives a value with bits outside the mask, which no real mode can equal.
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFF;
}

// Gives each test an empty program directory and a recorded trace list, so files and messages of
// one test cannot affect the next.
class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the path has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-uacert-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Tests compare the whole list, so entries from earlier tests must be gone.
    Traces().clear();
    SetTracePrintFunction(&CaptureSink);
  }
  void TearDown() override {
    SetTracePrintFunction(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Keys of 1024 bits where the key's length is not the point: quicker to make.
  static ServerSettings Settings(int64_t years, int key_bits = 1024) {
    // Fills the certificate request directly, without BuildServerSettings; self-signed generation
    // stays on by the default of CertificateSettings.
    ServerSettings settings;
    CertificateRequest& r = settings.certificate;
    r.host_name = "ctl";
    r.application_uri = "urn:ctl:Velm";
    r.dns_names = {"ctl", "ctl.plant"};
    // The last entry is wrong on purpose: it must be traced and left out while the certificate is
    // still made.
    r.ip_addresses = {"127.0.0.1", "fe80::1", "not-an-address"};
    r.common_name = "Velm@ctl";
    r.organization = "Org";
    r.organization_unit = "Unit";
    r.locality = "Town";
    r.state = "State";
    r.country = "DE";
    r.years_valid = years;
    r.key_bits = key_bits;
    return settings;
  }
  std::string Text(const PkiPaths& paths) const {
    // Error output is merged in, so a failed check shows why the tool did not print the
    // certificate.
    return Shell("openssl x509 -inform DER -noout -text -in '" + paths.certificate + "' 2>&1");
  }
  // The validity in years of 365 days, from the openssl tool's dates
  // ("notAfter=Dec 17 14:00:00 2046 GMT").
  static double Years(const PkiPaths& paths) {
    const auto seconds = [&paths](const char* which) {
      const std::string line = Shell("openssl x509 -inform DER -noout -" + std::string(which) + " -in '" +
                                   paths.certificate + "'");
      // strptime sets only the fields it parses, so the others must start at zero.
      std::tm time{};
      const size_t at = line.find('=');
      // If both dates cannot be read, the difference is 0 years, which no test here expects.
      if (at == std::string::npos || strptime(line.c_str() + at + 1, "%b %d %H:%M:%S %Y", &time) == nullptr) return -1.0;
      // The tool prints GMT, so the conversion must not depend on the local time zone.
      return static_cast<double>(timegm(&time));
    };
    // MakeCertificate takes both dates from one clock reading, so the quotient is a whole number
    // and tests may compare it exactly.
    return (seconds("enddate") - seconds("startdate")) / 31536000.0;
  }

  std::string dir_;
};

TEST_F(CertificateTest, SelfSignedCertificatePassesTheOpensslCheck) {
  const PkiPaths paths(dir_);
  ServerCertificate loaded;
  // 2048 bits here because this test checks the key length in the tool's output.
  ASSERT_TRUE(PrepareServerCertificate(paths, Settings(2, 2048), loaded));
  // Checked first, so that a machine without the tool fails with a clear message instead of in the
  // comparisons below.
  ASSERT_NE(Text(paths).find("Certificate:"), std::string::npos) << "the openssl tool is missing";
  EXPECT_FALSE(loaded.der.empty());
  EXPECT_NE(loaded.private_key_pem.find("PRIVATE KEY"), std::string::npos);

  const std::string text = Text(paths);
  // The order is that of the AddNameEntry calls, while the spacing is the openssl tool's own.
  EXPECT_NE(text.find("Subject: O = Org, OU = Unit, L = Town, ST = State, C = DE, CN = Velm@ctl, DC = ctl"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = Org, OU = Unit, L = Town, ST = State, C = DE, CN = Velm@ctl, DC = ctl"),
            std::string::npos);
  EXPECT_NE(text.find("URI:urn:ctl:Velm"), std::string::npos);
  EXPECT_NE(text.find("DNS:ctl, DNS:ctl.plant"), std::string::npos);
  // The tool prints "fe80::1" written out in capitals. Both addresses following each other shows
  // that the wrong entry is gone.
  EXPECT_NE(text.find("IP Address:127.0.0.1, IP Address:FE80:0:0:0:0:0:0:1"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_EQ(Years(paths), 2);
  // Self-signed: the certificate verifies against itself.
  const std::string pem = dir_ + "/cert.pem";
  // Converted to PEM for the check below, where the one file serves as trust anchor and as the
  // certificate to verify.
  Shell("openssl x509 -inform DER -in '" + paths.certificate + "' -out '" + pem + "'");
  // The tool normally skips the signature of a self-signed certificate; -check_ss_sig has it
  // checked. -partial_chain lets a certificate that is no CA serve as the trust anchor.
  EXPECT_NE(Shell("openssl verify -check_ss_sig -partial_chain -CAfile '" + pem + "' '" + pem + "' 2>&1").find(": OK"),
            std::string::npos);

  EXPECT_EQ(Mode(paths.private_key), 0600u);
  EXPECT_EQ(Mode(dir_ + "/pkiserver/own/private"), 0700u);
  for (const std::string& folder :
       {paths.trusted_certs, paths.trusted_crl, paths.issuer_certs, paths.issuer_crl, paths.rejected}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
  // Comparing the whole list also proves that no failure was traced.
  EXPECT_EQ(Traces(), (std::vector<std::string>{
                          "Info: The server automatically generates a certificate.",
                          "Warning: the certificate's IP address list holds no address \"not-an-address\"."}));
}

TEST_F(CertificateTest, ValidityIsBroughtIntoOneToHundredYears) {
  // Computed in 64 bits: the largest number of years gives 100, not a wrapped product.
  const PkiPaths paths(dir_);
  // GenerateServerCertificate does not create folders itself; without this both writes would fail.
  CreatePkiFolders(paths);
  ASSERT_TRUE(GenerateServerCertificate(Settings(INT64_MAX).certificate, paths.certificate, paths.private_key));
  EXPECT_EQ(Years(paths), 100);
  // Covers both sides of each limit: 0 is raised to 1, 101 is lowered to 100, and values inside
  // stay as they are.
  for (const auto& [asked, years] : {std::pair<int64_t, int64_t>{INT64_MIN, 1}, {0, 1}, {1, 1}, {20, 20}, {101, 100}}) {
    EXPECT_EQ(ClampedYearsValid(asked), years) << asked;
  }
}

TEST_F(CertificateTest, AMissingKeyRemakesBothFilesAndNoGenerationLeavesNoEndpoint) {
  const PkiPaths paths(dir_);
  ServerCertificate first;
  ASSERT_TRUE(PrepareServerCertificate(paths, Settings(1), first));
  // Only the key goes; the certificate is still readable and must be replaced all the same.
  std::filesystem::remove(paths.private_key);
  ServerCertificate second;
  ASSERT_TRUE(PrepareServerCertificate(paths, Settings(1), second));
  // A new key and a new random serial number make the bytes differ even if both are made within
  // the same second.
  EXPECT_NE(first.der, second.der) << "the certificate that was present is made again";

  ServerSettings off = Settings(1);
  // With generation off the missing key stays missing. The certificate itself loads, so the first
  // trace names the key.
  off.certificate_settings.enable_self_signed = false;
  std::filesystem::remove(paths.private_key);
  Traces().clear();
  ServerCertificate none;
  EXPECT_FALSE(PrepareServerCertificate(paths, off, none));
  EXPECT_EQ(Traces(), (std::vector<std::string>{"Error: Load Private Key failed, BadNotFound",
                                                "Error: The server certificate was not found."}));
  // A key of another certificate does not load either.
  std::ofstream(paths.private_key) << second.private_key_pem;
  // Puts a new certificate beside the key of the second one and sends its own key elsewhere. Both
  // files decode, so only the comparison of the pair can fail.
  GenerateServerCertificate(off.certificate, paths.certificate, dir_ + "/other.pem");
  Traces().clear();
  EXPECT_FALSE(PrepareServerCertificate(paths, off, none));
  // Only the first trace is compared; the general message about the missing certificate follows
  // it.
  EXPECT_EQ(Traces().front(), "Error: Load Private Key failed, BadSecurityChecksFailed");
}

TEST_F(CertificateTest, UserCertificatesAreCheckedAgainstTheTrustedStore) {
  const PkiPaths paths(dir_);
  CreatePkiFolders(paths);
  ServerSettings user = Settings(1);
  user.certificate.common_name = "Op";
  // Written straight into the trusted folder, which is what makes this user known.
  ASSERT_TRUE(GenerateServerCertificate(user.certificate, paths.trusted_certs + "op.der", dir_ + "/op.pem"));
  // Made in the same way but kept outside the stores, so the refusal below comes from where it
  // lies, not from how it was built.
  ASSERT_TRUE(GenerateServerCertificate(Settings(1).certificate, dir_ + "/stranger.der", dir_ + "/stranger.pem"));
  const auto der = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const CertificateStores stores{paths.trusted_certs, paths.trusted_crl, paths.issuer_certs, paths.issuer_crl};
  std::string name;
  EXPECT_EQ(ValidateUserCertificate(stores, der(paths.trusted_certs + "op.der"), name), 0u);
  EXPECT_EQ(name, "Op");
  EXPECT_EQ(ValidateUserCertificate(stores, der(dir_ + "/stranger.der"), name), 0x801A0000u) << "untrusted";
  // The name still held "Op" from the call before, so this shows that a refusal clears it.
  EXPECT_EQ(name, "");
  EXPECT_EQ(ValidateUserCertificate(stores, "not a certificate", name), 0x80120000u);
  // An X.509 decoder stops at the end of the certificate and would not notice the extra byte, so
  // the length has to be checked as well.
  EXPECT_EQ(ValidateUserCertificate(stores, der(paths.trusted_certs + "op.der") + "x", name), 0x80120000u)
      << "trailing bytes";
}

}  // namespace
}  // namespace velmora::vada::ua::testing
