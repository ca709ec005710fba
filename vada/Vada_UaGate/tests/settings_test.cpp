// The payloads, the server settings built from them and the users' logon rules.
#include <gtest/gtest.h>

#include "common/driver_trace.h"
#include "server_settings.h"
#include "ua_params.h"
#include "ua_status.h"
#include "uagate_fixture.h"
#include "user_list.h"

namespace velmora::vada::ua::testing {
namespace {

// Gathers the driver's trace lines in the list behind Traces(), which tests share. It is emptied
// before each test, so a test can compare the whole list with what it expects.
class SettingsTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Traces().clear();
    SetTracePrintFunction(&CaptureSink);
  }
  // Takes the sink out again, so later tests in the same process do not add to the list.
  void TearDown() override { SetTracePrintFunction(nullptr); }
};

// Checks the record layout through cut records: five texts of 100 bytes, eleven 32-bit words from
// byte 500, and the users text from byte 544.
TEST(UaParamsTest, TextsAreBoundedByTheirFieldsAndTheRecord) {
  RootPayload root;
  root.texts[0] = std::string(100, 'n');  // no NUL inside its field
  std::vector<uint8_t> bytes = root.Bytes();
  bytes[100] = 'u';  // overwritten by the server URI: the name still ends at 100 bytes
  ServerParams params;
  ReadServerParams(bytes.data(), bytes.size(), params);
  EXPECT_EQ(params.texts[0], std::string(100, 'n'));
  EXPECT_EQ(params.texts[1], "urn:[NodeName]:[ServerName]");
  EXPECT_EQ(params.words[ServerParams::kMaxSessionTimeout], 3600u);
  EXPECT_EQ(params.users, root.users);
  EXPECT_EQ(params.certificate, root.certificate);

  // A record cut inside the users text: no certificate text, nothing read past the end.
  ReadServerParams(bytes.data(), 550, params);
  // 550 bytes leave six of the users text, which starts at 544.
  EXPECT_EQ(params.users, root.users.substr(0, 6));
  EXPECT_EQ(params.certificate, "");
  // Cut inside the words: the missing bytes read as zero.
  ReadServerParams(bytes.data(), 506, params);
  EXPECT_EQ(params.words[0], 10u);
  // 506 bytes hold the first word whole and the low half of the second. 3600 fits in that half, so
  // it survives although its upper two bytes are missing.
  EXPECT_EQ(params.words[1], 3600u & 0xFFFF);
  EXPECT_EQ(params.words[2], 0u);
  // The same params object is read into again, so an empty text also shows that nothing of the
  // earlier record stays behind.
  ReadServerParams(nullptr, 0, params);
  EXPECT_EQ(params.texts[4], "");

  VariableParams variable;
  // The name is empty, so the alternative name takes its place.
  const std::vector<uint8_t> alternative = VariablePayload("", 2, 1, "Alt");
  ReadVariableParams(alternative.data(), alternative.size(), variable);
  EXPECT_EQ(variable.name, "Alt");
  EXPECT_EQ(variable.access, 2);
  EXPECT_EQ(variable.system_kind, 1);
  // The alternative name starts at byte 108, so a record of 110 bytes keeps two letters of it.
  ReadVariableParams(alternative.data(), 110, variable);  // the alternative name cut by the record
  EXPECT_EQ(variable.name, "Al");
}

TEST_F(SettingsTraceTest, EndpointUrlAndSecurityPolicies) {
  struct Case {
    std::string host;
    uint32_t policies;
    std::string url;
    std::vector<SecurityPolicy> expected;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, "opc.tcp://ctl:4840", {SecurityPolicy::kNone}},
      {"", 1, "opc.tcp://ctl:4840", {SecurityPolicy::kNone}},
      {"127.0.0.1", 36, "opc.tcp://127.0.0.1:4840",
       {SecurityPolicy::kBasic128Rsa15, SecurityPolicy::kBasic256, SecurityPolicy::kBasic256Sha256}},
      {"[NodeName].plant", 37 | 2 | 64, "opc.tcp://ctl.plant:4840",
       {SecurityPolicy::kNone, SecurityPolicy::kBasic128Rsa15, SecurityPolicy::kBasic256,
        SecurityPolicy::kBasic256Sha256}},
      {"h", 4, "opc.tcp://h:4840", {SecurityPolicy::kBasic128Rsa15}},
      {"h", 2, "opc.tcp://h:4840", {}},  // only ignored bits: no policy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.policies));
    ServerParams params;
    EndpointParams endpoint{c.host, 4840, c.policies};
    ServerSettings settings;
    // SetUp clears the list once per test, so each case has to clear what the case before it
    // traced.
    Traces().clear();
    BuildServerSettings(params, endpoint, "ctl", settings);
    EXPECT_EQ(settings.endpoint_url, c.url);
    // Basic256Sha256 needs a server key of at least 2048 bits.
    EXPECT_EQ(settings.certificate.key_bits, 2048);
    // Stops here on a wrong count, because the loop below indexes both lists.
    ASSERT_EQ(settings.security.size(), c.expected.size());
    std::vector<std::string> traces = {"UA Server URL " + c.url};
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(settings.security[i].policy, c.expected[i]);
      // None has a single message mode; every other policy comes with two.
      EXPECT_EQ(settings.security[i].modes.size(), c.expected[i] == SecurityPolicy::kNone ? 1u : 2u);
      traces.push_back(std::string("Add Security Channel ") + SecurityPolicyUri(c.expected[i]));
    }
    // Comparing whole lists checks the order, the URL first and then the policies, and catches
    // surplus lines too.
    EXPECT_EQ(Traces(), traces);
  }
}

TEST(ServerSettingsTest, IdentityLimitsAndCertificateTexts) {
  RootPayload root;
  root.texts[0] = "S-[NodeName]";
  // 5000000 s are 5000000000 ms, more than 32 bits hold. The product would wrap to 705032704, so
  // the largest value is expected instead.
  root.words[ServerParams::kMaxSessionTimeout] = 5000000;  // would wrap at x1000
  root.certificate = R"({"common_name": "[ServerName] on [NodeName]", "ip_addresses": ";10.0.0.1;;::1;",
                         "dns_names": "[NodeName];;x.[NodeName]", "enable_self_signed": false, "years_valid": 2.9,
                         "country": 7})";
  const std::vector<uint8_t> bytes = root.Bytes();
  ServerParams params;
  ReadServerParams(bytes.data(), bytes.size(), params);
  ServerSettings s;
  BuildServerSettings(params, EndpointParams{}, "ctl", s);
  EXPECT_EQ(s.server_name, "S-ctl");
  // The server name is expanded before it goes into the URI: "S-[NodeName]" becomes "S-ctl", which
  // then fills [ServerName].
  EXPECT_EQ(s.server_uri, "urn:ctl:S-ctl");
  EXPECT_EQ(s.product_uri, "urn:S-ctl:product");
  EXPECT_EQ(s.max_session_timeout_ms, 0xFFFFFFFFu);
  EXPECT_EQ(s.min_session_timeout_ms, 10000u);
  EXPECT_EQ(s.min_keep_alive_ms, 5000u);
  EXPECT_EQ(s.max_publishing_interval, 60000u);
  EXPECT_TRUE(s.anonymous_logons);
  EXPECT_TRUE(s.user_name_logons);
  EXPECT_FALSE(s.certificate_logons);
  EXPECT_EQ(s.certificate.common_name, "S-ctl on ctl");
  // OPC UA clients compare the URI in the certificate with the server's own, so the two must be
  // equal.
  EXPECT_EQ(s.certificate.application_uri, "urn:ctl:S-ctl");
  // Empty parts between semicolons are dropped, and the colons of ::1 do not split it.
  EXPECT_EQ(s.certificate.ip_addresses, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(s.certificate.dns_names, (std::vector<std::string>{"ctl", "x.ctl"}));
  // The fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(s.certificate.years_valid, 2);
  EXPECT_EQ(s.certificate.country, "");  // not a string: the default
  EXPECT_FALSE(s.certificate_settings.enable_self_signed);
}

TEST(ServerSettingsTest, CertificateTextDefaults) {
  CertificateSettings settings;
  ReadCertificateSettings("{}", settings);
  EXPECT_EQ(settings.common_name, "[ServerName]");
  EXPECT_TRUE(settings.enable_self_signed);
  EXPECT_EQ(settings.years_valid, 20);
  // A member of the wrong type counts as absent. The number 0 is not the JSON value false, so
  // self-signing stays on, and "5" in quotes leaves 20 years.
  ReadCertificateSettings(R"({"enable_self_signed": 0, "years_valid": "5", "common_name": 1})", settings);
  EXPECT_TRUE(settings.enable_self_signed);
  EXPECT_EQ(settings.years_valid, 20);
  EXPECT_EQ(settings.common_name, "[ServerName]");
  ReadCertificateSettings("[1, 2]", settings);  // not an object: every text empty
  EXPECT_EQ(settings.common_name, "");
  EXPECT_TRUE(settings.enable_self_signed);
  // This number is far outside the range of an int, where a plain conversion has no defined
  // result. The sign must survive; the exact value is left open.
  ReadCertificateSettings(R"({"years_valid": -1e300})", settings);
  EXPECT_LT(settings.years_valid, 0);

  EXPECT_EQ(SplitText("", ';'), std::vector<std::string>{});
  EXPECT_EQ(SplitText(";;", ';'), std::vector<std::string>{});
  EXPECT_EQ(SplitText("a;b;", ';'), (std::vector<std::string>{"a", "b"}));
  // Inserted text is not searched again. Otherwise a replacement that contains the pattern, as
  // here, would never come to an end.
  EXPECT_EQ(ReplaceAll("[N][N]", "[N]", "[N]x"), "[N]x[N]x");
}

TEST(ServerSettingsTest, BuildDateIsAnHourBeforeTheCompilersDate) {
  // The date changes with the build, so it is held between fixed bounds. A date that came out as 0
  // would fall below the lower one.
  const int64_t date = BuildDateSeconds();
  EXPECT_GT(date, 1735689600);  // after 2025-01-01
  EXPECT_LT(date, 4102444800);  // before 2100-01-01
}

// Adds a short way from a users text to a list; the traces of the base class show whether reading
// reported anything.
class UsersTest : public SettingsTraceTest {
 protected:
  static UserList Users(const std::string& text) {
    UserList users;
    ReadUserList(text, users);
    return users;
  }
};

TEST_F(UsersTest, ReadingKeepsValidEntriesInOrder) {
  // Seven entries go in and three stay: op, ro and wa. An empty password, an empty name, a name
  // that is a number and an entry that is no object each drop that entry alone, not the whole
  // list.
  const UserList users = Users(R"([{"name": "op", "password": "pw"},
      {"name": "ro", "password": "pw", "write_auth": false},
      {"name": "nopw", "password": ""}, {"name": "", "password": "x"}, {"name": 5, "password": "x"}, 7,
      {"name": "wa", "password": "pw", "write_auth": "no"}])");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users.at(0).name, "op");
  EXPECT_TRUE(users.at(0).write_right);
  EXPECT_FALSE(users.at(1).write_right);
  // "no" is a string and not a boolean, so the default applies and the user may write.
  EXPECT_TRUE(users.at(2).write_right);
  // "{}" is valid JSON but no array, and the last text lacks its closing bracket; both give an
  // empty list.
  for (const char* bad : {"", "{}", "not json", "[{\"name\": \"a\", \"password\": \"b\""}) {
    EXPECT_EQ(Users(bad).size(), 0u) << bad;
  }
  EXPECT_TRUE(Traces().empty()) << "a users text that does not parse is not traced";
}

TEST_F(UsersTest, LogonTable) {
  // The expected results point into this list, so it must outlive the cases and must not change
  // while they run.
  const UserList users = Users(R"([{"name": "op", "password": "secret"},
      {"name": "ro", "password": "look", "write_auth": false},
      {"name": "Cap", "password": "pw"},
      {"name": "twin", "password": "first", "write_auth": false},
      {"name": "twin", "password": "second"}])");
  const LogonSwitches all{true, true, true};
  const LogonSwitches none{false, false, false};
  struct Case {
    const char* what;
    LogonSwitches switches;
    LogonToken token;
    uint32_t status;
    // Compared as a pointer, which tells the two entries named "twin" apart.
    const UserEntry* user;
  };
  // The fields are the kind, the user name, the password, the status of the certificate check and
  // the certificate's common name.
  const LogonToken anonymous{TokenKind::kAnonymous, "", "", 0, ""};
  const auto name = [](const char* user, const char* password) {
    return LogonToken{TokenKind::kUserName, user, password, 0, ""};
  };
  const auto cert = [](uint32_t status, const char* cn) { return LogonToken{TokenKind::kCertificate, "", "", status, cn}; };
  // The logon name is put in lower case but the configured one is not, so "OP" finds "op" while
  // "Cap" can never be reached. Name and password must match in the same entry, so the second twin
  // is found after the first fails. A certificate needs no password, and a failed check hands its
  // own status through unchanged.
  const Case cases[] = {
      {"anonymous on", all, anonymous, kGood, nullptr},
      {"anonymous off", none, anonymous, kBadIdentityTokenRejected, nullptr},
      {"user name off", none, name("op", "secret"), kBadIdentityTokenRejected, nullptr},
      {"user", all, name("op", "secret"), kGood, &users.at(0)},
      {"upper-case logon", all, name("OP", "secret"), kGood, &users.at(0)},
      {"wrong password", all, name("op", "Secret"), kBadUserAccessDenied, nullptr},
      {"empty password", all, name("op", ""), kBadUserAccessDenied, nullptr},
      {"empty name", all, name("", "secret"), kBadUserAccessDenied, nullptr},
      {"unknown", all, name("nobody", "secret"), kBadUserAccessDenied, nullptr},
      {"configured with capitals", all, name("Cap", "pw"), kBadUserAccessDenied, nullptr},
      {"twin, first password", all, name("twin", "first"), kGood, &users.at(3)},
      {"twin, second password", all, name("twin", "second"), kGood, &users.at(4)},
      {"certificate off", none, cert(kGood, "op"), kBadIdentityTokenRejected, nullptr},
      {"certificate of a user", all, cert(kGood, "RO"), kGood, &users.at(1)},
      {"certificate of nobody", all, cert(kGood, "plc"), kBadIdentityTokenRejected, nullptr},
      {"untrusted certificate", all, cert(0x801A0000, "op"), 0x801A0000, nullptr},
      {"fourth kind", all, LogonToken{TokenKind::kFourth, "", "", 0, ""}, kBadIdentityTokenRejected, nullptr},
      {"unknown kind", all, LogonToken{static_cast<TokenKind>(3), "", "", 0, ""}, kBad, nullptr},
  };
  for (const Case& c : cases) {
    const LogonResult result = CheckLogon(c.switches, users, c.token);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.user, c.user) << c.what;
  }
}

TEST(UserAccessTest, AccessLevelsBySessionUser) {
  const UserEntry writer{"w", "p", true};
  const UserEntry reader{"r", "p", false};
  struct Case {
    bool readable, writable;
    const UserEntry* user;
    uint8_t own, level;
  };
  // Bit 1 of a level is reading and bit 2 writing. A user without the write right loses bit 2, so
  // 3 becomes 1 and 2 becomes 0; without a user the level stays as it is.
  const Case cases[] = {
      {true, false, &writer, 1, 1}, {true, true, &writer, 3, 3}, {false, true, &writer, 2, 2},
      {true, true, &reader, 3, 1},  {false, true, &reader, 2, 0},  // write-only for a reader: nothing
      {true, true, nullptr, 3, 3},  {false, true, nullptr, 2, 2},  // anonymous: the variable's own level
  };
  for (const Case& c : cases) EXPECT_EQ(UserAccessLevel(c.readable, c.writable, c.user, c.own), c.level);
}

}  // namespace
}  // namespace velmora::vada::ua::testing
