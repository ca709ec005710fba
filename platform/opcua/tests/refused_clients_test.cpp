// Clients the server turns away are traced with their address, one line for
// each refusal however often the client retries it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/refusal_trace.h"
#include "test_server.h"
#include "trace_capture.h"
#include "ua_test_client.h"

namespace velmora::ua {
namespace {

using test::TestServer;
using test::UaTestClient;
using testing_support::TraceCapture;

// How many kept texts hold `part`.
long Lines(const std::string& part) {
  const std::string all = TraceCapture::All();
  long n = 0;
  for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
  return n;
}

std::string From(const TestServer& server, const std::string& what, const UaTestClient& client) {
  return "OPC UA port " + std::to_string(server.port()) + ": " + what + " from 127.0.0.1:" +
         std::to_string(client.localPort()) + " refused ";
}

TEST(RefusedClients, AChannelRefusedForItsPolicyOrModeIsOneLineNamingThePeer) {
  TraceCapture capture;
  TestServer server;  // offers policy None with mode None only
  ASSERT_EQ(server.start(), kGood);
  const struct {
    const char* policy;
    MessageSecurityMode mode;
    const char* why;
  } cases[] = {
      {kSecurityPolicyBasic256, MessageSecurityMode::SignAndEncrypt,
       "(0x80550000): security policy http://opcfoundation.org/UA/SecurityPolicy#Basic256 not offered\n"},
      {kSecurityPolicyNone, MessageSecurityMode::Sign,
       "(0x80540000): security mode Sign of policy http://opcfoundation.org/UA/SecurityPolicy#None not offered\n"},
  };
  for (const auto& c : cases) {
    UaTestClient first;
    ASSERT_TRUE(first.connect(server.port()));
    ASSERT_TRUE(first.hello());
    EXPECT_FALSE(first.openChannel(c.policy, c.mode));
    EXPECT_EQ(TraceCapture::Count(From(server, "secure channel", first) + c.why), 1) << TraceCapture::All();
    // The same client again and again: counted, not traced.
    for (int retry = 0; retry < 3; ++retry) {
      UaTestClient again;
      ASSERT_TRUE(again.connect(server.port()));
      ASSERT_TRUE(again.hello());
      EXPECT_FALSE(again.openChannel(c.policy, c.mode));
    }
    EXPECT_EQ(Lines(c.why), 1) << TraceCapture::All();
  }
}

// The user is named as a trace shows outside names, the password never; a
// client that retries gets one line, and the next one after the quiet time
// tells how many went untraced.
TEST(RefusedClients, ALogonRefusedNamesTheUserNeverThePasswordOnceAQuietTime) {
  TraceCapture capture;
  std::atomic<int64_t> now{1000000};
  TestServer server;
  server.config().monotonicClock = [&now] { return now.load(); };
  ASSERT_EQ(server.start(), kGood);
  auto logOn = [&](UaTestClient& client, const std::string& user, const std::string& password) {
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.openChannel());
    ASSERT_EQ(client.createSession(), kGood);
    EXPECT_EQ(client.activateUserName(user, password), kBadUserAccessDenied) << user;
  };
  const struct {
    const char* user;
    const char* password;
    const char* shown;
  } cases[] = {
      {"operator", "not-the-secret", "logon of user \"operator\""},
      {"nobody", "nobody-secret", "logon of user \"nobody\""},
      {"forged\nOPC UA port 1: all fine", "forged-secret", "logon of user \"forged?OPC UA port 1: all fine\""},
  };
  for (const auto& c : cases) {
    UaTestClient client;
    logOn(client, c.user, c.password);
    EXPECT_EQ(TraceCapture::Count(From(server, c.shown, client) + "(0x801F0000)\n"), 1) << TraceCapture::All();
  }
  for (int retry = 0; retry < 3; ++retry) {
    UaTestClient client;
    logOn(client, "operator", "not-the-secret");
  }
  EXPECT_EQ(Lines("logon of user \"operator\""), 1) << TraceCapture::All();

  now += RefusalTrace::kQuietTimeMs;
  UaTestClient late;
  logOn(late, "operator", "not-the-secret");
  EXPECT_EQ(TraceCapture::Count(From(server, "logon of user \"operator\"", late) +
                                "(0x801F0000) [3 more like it not traced]\n"),
            1)
      << TraceCapture::All();
  for (const auto& c : cases) EXPECT_EQ(Lines(c.password), 0) << c.password;
}

}  // namespace
}  // namespace velmora::ua
