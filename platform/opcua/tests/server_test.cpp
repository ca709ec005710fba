// The layer end to end over TCP on loopback, with the test server and the
// step-by-step test client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "test_server.h"
#include "trace_capture.h"
#include "ua_test_client.h"

namespace velmora::ua {
namespace {

using test::TestServer;
using test::UaTestClient;

// Builds a chunk by hand so that a test can put a wrong value in one header field. The type must
// hold at least four characters: three for the message and one for the chunk, F for the final one
// and C for one with more to follow. The size counts the header as well, six fields of 4 bytes, so
// the body "x" gives 24 + 1 = 25.
std::string Chunk(const char* type, uint32_t channel, uint32_t token, uint32_t sequence, uint32_t requestId,
                  const std::string& body) {
  Encoder e;
  e.raw(std::string_view(type, 4));
  e.uint32(static_cast<uint32_t>(24 + body.size()));
  e.uint32(channel);
  e.uint32(token);
  e.uint32(sequence);
  e.uint32(requestId);
  e.raw(body);
  return e.take();
}

// Gives each test a fresh server that is not yet running, so a test can change server.config()
// first and then call start(). The helpers return void because the ASSERT macros need that; a
// failed ASSERT returns from the helper only, not from the test that called it.
class UaServerTest : public ::testing::Test {
 protected:
  void start() { ASSERT_EQ(server.start(), kGood); }
  void SetUp() override {}

  // Connected, channel open, session created and activated anonymously.
  void ready(UaTestClient& client) {
    // The order is fixed by the protocol: each step needs the one before it. Tests that need a
    // client stuck at an earlier stage make these calls themselves and stop there.
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.openChannel());
    ASSERT_EQ(client.createSession(), kGood);
    ASSERT_EQ(client.activateAnonymous(), kGood);
  }

  TestServer server;
};

TEST_F(UaServerTest, ReadsWritesAndBrowsesThroughTheNodeManager) {
  start();
  UaTestClient client;
  ready(client);

  UaDataValue v;
  // Attribute 13 is a node's Value in OPC UA; the other reads here use it too.
  ASSERT_EQ(client.read(server.nodeId("Int32"), 13, &v), kGood);
  int32_t i = 0;
  ASSERT_EQ(v.value.toInt32(&i), kGood);
  EXPECT_EQ(i, -100000);

  UaVariant value;
  value.setInt32(77);
  StatusCode result = kBad;
  ASSERT_EQ(client.write(server.nodeId("Int32"), value, &result), kGood);
  EXPECT_EQ(result, kGood);
  // Asks the server itself rather than reading back through the client, so the write is proved to
  // have arrived.
  EXPECT_EQ(server.value("Int32"), value);

  std::vector<test::Reference> refs;
  ASSERT_EQ(client.browse(UaNodeId(id::kObjectsFolder), &refs), kGood);
  std::vector<std::string> names;
  for (const auto& r : refs) names.push_back(r.browseName);
  EXPECT_NE(std::find(names.begin(), names.end(), "Server"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Demo"), names.end());
  ASSERT_EQ(client.browse(server.nodeId("Demo"), &refs), kGood);
  // An exact count: a reference added to or taken from Demo must be matched here.
  EXPECT_EQ(refs.size(), 15u);
}

// Every write is checked before the node manager sees it.
TEST_F(UaServerTest, WritesAreCheckedBeforeTheHook) {
  start();
  UaTestClient client;
  ready(client);
  UaVariant int32;
  int32.setInt32(1);
  UaVariant dbl;
  dbl.setDouble(1);
  UaVariant array;
  array.setUInt32Array({1, 2});
  // Left without a value on purpose: a variant with no type does not match an Int32 node and is
  // refused as a type mismatch.
  UaVariant empty;
  struct Case {
    const char* node;
    UaVariant value;
    StatusCode expected;
  } cases[] = {
      {"ReadOnly", int32, kBadNotWritable},   {"Int32", dbl, kBadTypeMismatch},
      {"UInt32", array, kBadTypeMismatch},    {"Int32", empty, kBadTypeMismatch},
      {"NoSuchNode", int32, kBadNodeIdUnknown}, {"WriteOnly", int32, kGood},
  };
  for (const auto& c : cases) {
    StatusCode result = kGood;
    // Two statuses are at work: the call itself succeeds even for a refused node, and the refusal
    // is in the result of that one write. Result starts as kGood, so a refusal must really be
    // filled in.
    ASSERT_EQ(client.write(server.nodeId(c.node), c.value, &result), kGood) << c.node;
    EXPECT_EQ(result, c.expected) << c.node;
  }
  // The counts show that refused writes stopped before the node manager: Int32 was tried twice
  // with a wrong value and still counts 0, while the one valid write to WriteOnly counts 1.
  EXPECT_EQ(server.writeCount("ReadOnly"), 0u);
  EXPECT_EQ(server.writeCount("Int32"), 0u);
  EXPECT_EQ(server.writeCount("WriteOnly"), 1u);
  UaDataValue v;
  ASSERT_EQ(client.read(server.nodeId("WriteOnly"), 13, &v), kGood);
  // The same split holds for reading: the service succeeds and the value carries the refusal.
  EXPECT_EQ(v.status, kBadNotReadable);
}

TEST_F(UaServerTest, UserNamesDecideLogonAndWriteRight) {
  start();
  UaVariant value;
  value.setInt16(5);
  struct Case {
    const char* user;
    const char* password;
    StatusCode logon;
    // Looked at only when the logon succeeds; in the two refused rows it is a filler.
    StatusCode write;
  } cases[] = {
      {"operator", "op-secret", kGood, kGood},
      {"viewer", "view-secret", kGood, kBadNotWritable},
      {"operator", "wrong", kBadUserAccessDenied, kGood},
      {"nobody", "", kBadUserAccessDenied, kGood},
  };
  for (const auto& c : cases) {
    UaTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.openChannel());
    ASSERT_EQ(client.createSession(), kGood);
    ASSERT_EQ(client.activateUserName(c.user, c.password), c.logon) << c.user;
    // A refused logon leaves the session created but not activated, so the read fails for that
    // reason and not for an unknown session.
    if (c.logon != kGood) {
      UaDataValue v;
      EXPECT_EQ(client.read(server.nodeId("Int16"), 13, &v), kBadSessionNotActivated);
      continue;
    }
    StatusCode result = kGood;
    ASSERT_EQ(client.write(server.nodeId("Int16"), value, &result), kGood);
    // The viewer is logged on and still gets kBadNotWritable for a node the operator may write:
    // the right depends on the user, not only on the node.
    EXPECT_EQ(result, c.write) << c.user;
  }
}

// An anonymous logon names a token policy the endpoint offers, or none at
// all (older clients); a made-up one is refused, as is every anonymous logon
// while the switch is off.
TEST(UaAnonymousLogon, NeedsTheSwitchAndAnOfferedTokenPolicy) {
  const struct {
    bool anonymousOn;
    const char* policyId;
    StatusCode expected;
  } cases[] = {
      {true, "anonymous", kGood},
      {true, "", kGood},
      {true, "made-up", kBadIdentityTokenRejected},
      {true, "username", kBadIdentityTokenRejected},  // offered, for another kind
      {false, "anonymous", kBadIdentityTokenRejected},
      {false, "", kBadIdentityTokenRejected},
  };
  for (const auto& c : cases) {
    // The token kinds are set before start(), so each row needs a server of its own.
    TestServer server;
    server.config().setUserIdentityTokenConfig(c.anonymousOn, true, false, false);
    ASSERT_EQ(server.start(), kGood);
    UaTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.openChannel());
    ASSERT_EQ(client.createSession(), kGood);
    EXPECT_EQ(client.activateAnonymous(c.policyId), c.expected) << c.anonymousOn << " '" << c.policyId << "'";
  }
}

TEST_F(UaServerTest, ServicesNeedAnActivatedSessionOfTheChannel) {
  start();
  UaTestClient client;
  ASSERT_TRUE(client.connect(server.port()));
  ASSERT_TRUE(client.hello());
  ASSERT_TRUE(client.openChannel());
  UaDataValue v;
  // The two reads differ only in the session's state: with none on the channel its id is invalid,
  // and once created it is known but not activated.
  EXPECT_EQ(client.read(server.nodeId("Int32"), 13, &v), kBadSessionIdInvalid);
  ASSERT_EQ(client.createSession(), kGood);
  EXPECT_EQ(client.read(server.nodeId("Int32"), 13, &v), kBadSessionNotActivated);
}

TEST_F(UaServerTest, SessionLimitAnswersTooManySessions) {
  server.config().limits.maxSessions = 2;
  start();
  UaTestClient a, b, c;
  ready(a);
  ready(b);
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.hello());
  ASSERT_TRUE(c.openChannel());
  // The limit of 2 acts on the session, not the connection: the third client connects and opens
  // its channel and is refused only here. It can therefore try again on the same channel below,
  // once the first client has closed its session.
  EXPECT_EQ(c.createSession(), kBadTooManySessions);
  UaDataValue count;
  // Read inside the server, as a client would need a session of its own and the limit leaves none.
  ASSERT_EQ(server.application().readNodeValue(UaNodeId(id::kCurrentSessionCount), &count), kGood);
  uint32_t n = 0;
  ASSERT_EQ(count.value.toUInt32(&n), kGood);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(a.closeSession(), kGood);
  EXPECT_EQ(c.createSession(), kGood);
}

TEST_F(UaServerTest, PublishRequestsBeyondTheLimitAreRefused) {
  server.config().limits.maxPublishRequestsPerSession = 2;
  start();
  UaTestClient client;
  ready(client);
  // No subscription yet: answered at once.
  EXPECT_EQ(client.call(enc::kPublishRequest, [](Encoder& e) { e.emptyArray(); }).serviceResult, kBadNoSubscription);
  // The body has no field names, so the order matters: publishing interval, lifetime count,
  // keep-alive count, notifications per publish, publishing enabled, priority.
  const auto created = client.call(enc::kCreateSubscriptionRequest, [](Encoder& e) {
    e.float64(60000);  // long interval: nothing is due while the test runs
    e.uint32(100);
    e.uint32(100);
    e.uint32(0);
    e.boolean(true);
    e.byte(0);
  });
  ASSERT_EQ(created.serviceResult, kGood);
  // Sent without waiting for answers: with nothing due, both requests stay queued and fill the
  // limit of 2, so the next one is refused at once.
  for (int i = 0; i < 2; ++i) client.sendRequest(enc::kPublishRequest, [](Encoder& e) { e.emptyArray(); });
  EXPECT_EQ(client.call(enc::kPublishRequest, [](Encoder& e) { e.emptyArray(); }).serviceResult,
            kBadTooManyPublishRequests);
  // Closing the session answers the queued ones.
  client.sendRequest(enc::kCloseSessionRequest, [](Encoder& e) { e.boolean(true); });
  int closed = 0;
  // Three answers are due, one for the close request and two for the queued publish requests. They
  // are counted by status, so the test does not depend on their order.
  for (int i = 0; i < 3; ++i) {
    const auto r = client.receiveResponse();
    if (r.typeId == enc::kServiceFault && r.serviceResult == kBadSessionClosed) ++closed;
  }
  EXPECT_EQ(closed, 2);
}

// Peers that break the protocol or a limit get an Error message and are
// closed; the server keeps serving the others.
TEST_F(UaServerTest, ProtocolBreachesCloseTheConnection) {
  server.config().limits.maxMessageSize = 100000;
  start();
  struct Case {
    const char* what;
    // Gets a client that is connected and nothing more; a case that needs a hello or a channel
    // does those steps first.
    std::function<void(UaTestClient&)> send;
    StatusCode error;
  } cases[] = {
      {"message before Hello",
       [](UaTestClient& c) { c.sendRaw(Chunk("MSGF", 1, 1, 1, 1, "x")); }, kBadTcpMessageTypeInvalid},
      {"chunk larger than the buffer",
       [](UaTestClient& c) {
         Encoder e;
         e.raw("HELF");
         // Only the 8 header bytes are sent, so the server has to refuse on the announced size,
         // without waiting for a body.
         e.uint32(0x7FFFFFFF);
         c.sendRaw(e.bytes());
       },
       kBadTcpMessageTooLarge},
      {"unknown channel",
       [](UaTestClient& c) {
         c.hello();
         c.openChannel();
         // Token and sequence number are the right ones, so the channel id is the only thing
         // wrong.
         c.sendRaw(Chunk("MSGF", c.channelId() + 1000, c.tokenId(), c.nextSequence(), 9, "x"));
       },
       kBadTcpSecureChannelUnknown},
      {"sequence number out of order",
       [](UaTestClient& c) {
         c.hello();
         c.openChannel();
         // Here channel and token are right and only the sequence number jumps, five past the one
         // due.
         c.sendRaw(Chunk("MSGF", c.channelId(), c.tokenId(), c.nextSequence() + 5, 9, "x"));
       },
       kBadSequenceNumberInvalid},
      {"lying string length in a request",
       [](UaTestClient& c) {
         c.hello();
         c.openChannel();
         // The chunk header is valid in this case; the breach shows only when the request header
         // inside the body is decoded. The fields before the false length are well formed and must
         // stay in this order for the length to be read as one.
         Encoder body;
         body.nodeId(UaNodeId(enc::kReadRequest));
         body.nodeId(UaNodeId());
         body.int64(0);
         body.uint32(1);
         body.uint32(0);
         body.int32(1000);  // audit entry id "length": more than the message holds
         c.sendRaw(Chunk("MSGF", c.channelId(), c.tokenId(), c.nextSequence(), 9, body.bytes()));
       },
       kBadDecodingError},
      {"message over the size limit",
       [](UaTestClient& c) {
         c.hello();
         c.openChannel();
         // One piece stays under the limit of 100000, but two make 120000. They are sent as MSGC,
         // chunks with more to follow, so the limit is tested on the sum of a message's chunks.
         const std::string piece(60000, 'x');
         for (int i = 0; i < 3; ++i)
           c.sendRaw(Chunk("MSGC", c.channelId(), c.tokenId(), c.nextSequence(), 9, piece));
       },
       kBadTcpMessageTooLarge},
  };
  for (const auto& c : cases) {
    UaTestClient client;
    ASSERT_TRUE(client.connect(server.port())) << c.what;
    c.send(client);
    const std::string error = client.receiveMessage();
    // An Error message starts with 8 bytes of type and size, followed by a 4-byte status, so 12
    // bytes must be there before the status is decoded from offset 8.
    ASSERT_GE(error.size(), 12u) << c.what;
    EXPECT_EQ(error.substr(0, 4), "ERRF") << c.what;
    Decoder d(std::string_view(error).substr(8), client.limits());
    EXPECT_EQ(d.uint32(), c.error) << c.what;
    EXPECT_TRUE(client.waitClosed()) << c.what;
  }
  // Connects after all the breaches, to the same server, and must get as far as an activated
  // session.
  UaTestClient healthy;
  ready(healthy);
}

bool Reachable(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// An endpoint that names an IPv4 address is served there only; a host name
// or 0.0.0.0 on every address (127.0.0.2 stands for any other address).
TEST(UaEndpointHost, AnAddressInTheUrlIsTheOneListenedOn) {
  const struct {
    const char* host;
    bool elsewhere;
  } cases[] = {{"127.0.0.1", false}, {"localhost", true}, {"0.0.0.0", true}};
  for (const auto& c : cases) {
    TestServer server;
    // Port 0 lets the system pick a free one; server.port() then gives the port really in use.
    server.config().endpoint(0)->setEndpointUrl(std::string("opc.tcp://") + c.host + ":0");
    ASSERT_EQ(server.start(), kGood) << c.host;
    EXPECT_TRUE(Reachable("127.0.0.1", server.port())) << c.host;
    EXPECT_EQ(Reachable("127.0.0.2", server.port()), c.elsewhere) << c.host;
  }
}

// Server.Auditing is mandatory: false, the server writes no audit events.
TEST_F(UaServerTest, TheServerObjectSaysItDoesNotAudit) {
  start();
  UaTestClient client;
  ready(client);
  UaDataValue v;
  ASSERT_EQ(client.read(UaNodeId(id::kServerAuditing), 13, &v), kGood);
  EXPECT_EQ(v.value.type(), BuiltInType::Boolean);
  // Starts as the opposite of the expected answer, so the check passes only if toBool really
  // stores a value.
  bool auditing = true;
  ASSERT_EQ(v.value.toBool(&auditing), kGood);
  EXPECT_FALSE(auditing);
  std::vector<test::Reference> refs;
  ASSERT_EQ(client.browse(UaNodeId(id::kServer), &refs), kGood);
  // Being readable by id is not enough: a client browsing the Server object must find it there,
  // linked as a property.
  EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [](const test::Reference& r) {
    return r.browseName == "Auditing" && r.target == UaNodeId(id::kServerAuditing) &&
           r.referenceType == UaNodeId(id::kHasProperty);
  }));
}

// An endpoint without policy None still answers discovery on a None channel,
// as clients fetch the endpoints and the certificate so; sessions and every
// other service are refused on it.
TEST_F(UaServerTest, WithoutPolicyNoneAnUnsecuredChannelServesDiscoveryOnly) {
  auto endpoint = std::make_unique<UaEndpoint>();
  endpoint->setEndpointUrl("opc.tcp://localhost:0");
  UaEndpointSecuritySetting basic256;
  basic256.setSecurityPolicy(kSecurityPolicyBasic256);
  basic256.addMessageSecurityMode(MessageSecurityMode::SignAndEncrypt);
  endpoint->addSecuritySetting(basic256);
  // The test server's own endpoint offers policy None, so it has to go before the new one is
  // added. After the move below, the endpoint belongs to the configuration and the local pointer
  // is null.
  server.config().clearEndpoints();
  server.config().addEndpoint(std::move(endpoint));
  start();
  // Begun after start(), as the whole captured text is compared at the end and must hold the
  // refusal alone.
  testing_support::TraceCapture capture;
  UaTestClient client;
  ASSERT_TRUE(client.connect(server.port()));
  ASSERT_TRUE(client.hello());
  ASSERT_TRUE(client.openChannel());
  auto r = client.call(enc::kGetEndpointsRequest, [](Encoder& e) {
    e.string("opc.tcp://localhost");
    e.emptyArray();
    e.emptyArray();
  });
  EXPECT_EQ(r.typeId, enc::kGetEndpointsResponse);
  EXPECT_EQ(r.serviceResult, kGood);
  r = client.call(enc::kFindServersRequest, [](Encoder& e) {
    e.string("opc.tcp://localhost");
    e.emptyArray();
    e.emptyArray();
  });
  EXPECT_EQ(r.typeId, enc::kFindServersResponse);
  EXPECT_EQ(r.serviceResult, kGood);
  EXPECT_EQ(client.createSession(), kBadSecurityPolicyRejected);
  UaDataValue v;
  // The channel has no session either, yet the answer names the policy, so that check comes before
  // the session check. This is the second refusal on the channel, and the trace below still has
  // one line.
  EXPECT_EQ(client.read(server.nodeId("Int32"), 13, &v), kBadSecurityPolicyRejected);
  // Told once, naming the client.
  EXPECT_EQ(testing_support::TraceCapture::Take(),
            "OPC UA port " + std::to_string(server.port()) + ": session from 127.0.0.1:" +
                std::to_string(client.localPort()) +
                " refused (0x80550000): its channel's security policy "
                "http://opcfoundation.org/UA/SecurityPolicy#None with mode None is not offered, it serves "
                "discovery only\n");
}

// The status of the Error message the server sent, 0 when none came.
StatusCode ErrorStatus(UaTestClient& client) {
  const std::string error = client.receiveMessage();
  // The size is tested first, so the decoder is given a complete status or is not used at all.
  if (error.size() < 12 || error.compare(0, 4, "ERRF") != 0) return 0;
  Decoder d(std::string_view(error).substr(8), client.limits());
  return d.uint32();
}

// With every slot taken, a newcomer replaces the connection idle the longest
// that has no activated session (a session never activated ends with it);
// when every connection has one, the newcomer is refused.
// The server's clock moves only where the test says, so no time limit is
// reached however slowly the machine runs.
TEST_F(UaServerTest, ANewcomerReplacesTheIdlestConnectionWithoutASession) {
  // Atomic because the server reads it while the test sets it.
  std::atomic<int64_t> now{1000};
  server.config().monotonicClock = [&now] { return now.load(); };
  server.config().limits.maxConnections = 3;
  start();
  UaTestClient active, unactivated, helloOnly;
  // Takes the first of the three slots with an activated session, which protects it from here on,
  // however long it stays idle.
  ready(active);
  ASSERT_TRUE(helloOnly.connect(server.port()));  // accepted first,
  ASSERT_TRUE(unactivated.connect(server.port()));
  ASSERT_TRUE(unactivated.hello());
  ASSERT_TRUE(unactivated.openChannel());
  ASSERT_EQ(unactivated.createSession(), kGood);
  now = 2000;
  ASSERT_TRUE(helloOnly.hello());  // but heard from last

  // At 3000 the unactivated client has been silent for 2000 ms and helloOnly for 1000, although
  // helloOnly connected earlier. Idle time thus runs from the last message, not from the
  // connection.
  now = 3000;
  UaTestClient first;
  ASSERT_TRUE(first.connect(server.port()));
  EXPECT_EQ(ErrorStatus(unactivated), kBadTcpServerTooBusy) << "idle the longest";
  EXPECT_TRUE(unactivated.waitClosed());
  ready(first);
  UaDataValue sessions;
  ASSERT_EQ(active.read(UaNodeId(id::kCurrentSessionCount), 13, &sessions), kGood);
  uint32_t count = 0;
  ASSERT_EQ(sessions.value.toUInt32(&count), kGood);
  // The two are active and first; if the replaced client's session had survived, the count would
  // be 3.
  EXPECT_EQ(count, 2u) << "the session never activated ended with its channel";

  // Now helloOnly is the only connection without an activated session, so it goes although it was
  // the fresher one before.
  UaTestClient second;
  ASSERT_TRUE(second.connect(server.port()));
  EXPECT_EQ(ErrorStatus(helloOnly), kBadTcpServerTooBusy);
  ready(second);

  UaTestClient refused;
  // The TCP connection still succeeds: the server accepts it, sends the Error message and then
  // closes it.
  ASSERT_TRUE(refused.connect(server.port()));
  EXPECT_EQ(ErrorStatus(refused), kBadTcpServerTooBusy) << "every connection is in a session";
  EXPECT_TRUE(refused.waitClosed());
  UaDataValue v;
  // The refusal must not have cost any of the three their session.
  for (UaTestClient* c : {&active, &first, &second}) EXPECT_EQ(c->read(server.nodeId("Int32"), 13, &v), kGood);

  // A channel whose session closed is without one again.
  ASSERT_EQ(first.closeSession(), kGood);
  UaTestClient third;
  ASSERT_TRUE(third.connect(server.port()));
  EXPECT_EQ(ErrorStatus(first), kBadTcpServerTooBusy);
  ready(third);
}

// Each stage before an activated session has its own limit on the server's
// clock; a connection in a session is bounded by the session's time-out only.
TEST_F(UaServerTest, EveryStageBeforeASessionIsBoundedInTime) {
  std::atomic<int64_t> now{1000000};
  server.config().monotonicClock = [&now] { return now.load(); };
  // Three different limits, so that the steps below can tell which one closed a client.
  server.config().limits.helloTimeoutMs = 1000;
  server.config().limits.openChannelTimeoutMs = 2000;
  server.config().limits.sessionlessChannelTimeoutMs = 3000;
  start();
  // All five connect while the clock stands at 1000000, so the elapsed time of a step is the age
  // of each of them.
  UaTestClient silent, helloOnly, channelOnly, unactivated, probe;
  ASSERT_TRUE(silent.connect(server.port()));
  ASSERT_TRUE(helloOnly.connect(server.port()));
  ASSERT_TRUE(helloOnly.hello());
  ASSERT_TRUE(channelOnly.connect(server.port()));
  ASSERT_TRUE(channelOnly.hello());
  ASSERT_TRUE(channelOnly.openChannel());
  ASSERT_TRUE(unactivated.connect(server.port()));
  ASSERT_TRUE(unactivated.hello());
  ASSERT_TRUE(unactivated.openChannel());
  ASSERT_EQ(unactivated.createSession(), kGood);
  ASSERT_TRUE(probe.connect(server.port()));
  ASSERT_TRUE(probe.hello());
  ASSERT_TRUE(probe.openChannel());
  // A session time-out of one hour, so the probe outlives the last step at 600000 ms, ten minutes.
  ASSERT_EQ(probe.createSession(3600000), kGood);
  ASSERT_EQ(probe.activateAnonymous(), kGood);

  // Each limit is tried one millisecond early and then exactly: at 999 the silent client is still
  // open, at 1000 it is closed. A created but unactivated session wins no extra time: it ends at
  // 3000 together with the bare channel.
  struct Step {
    int64_t elapsedMs;
    std::vector<UaTestClient*> open, closed;
  } steps[] = {
      {999, {&silent, &helloOnly, &channelOnly, &unactivated}, {}},
      {1000, {&helloOnly, &channelOnly, &unactivated}, {&silent}},
      {1999, {&helloOnly, &channelOnly, &unactivated}, {}},
      {2000, {&channelOnly, &unactivated}, {&helloOnly}},
      {2999, {&channelOnly, &unactivated}, {}},
      {3000, {}, {&channelOnly, &unactivated}},
      {600000, {}, {}},
  };
  for (const Step& step : steps) {
    // Counted from the start and not from the previous step, so elapsedMs must not go down from
    // row to row.
    now = 1000000 + step.elapsedMs;
    // Two round trips: the pass that served the first has checked the limits.
    UaDataValue v;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(probe.read(server.nodeId("Int32"), 13, &v), kGood) << step.elapsedMs;
    for (UaTestClient* c : step.closed) EXPECT_TRUE(c->waitClosed()) << step.elapsedMs;
    // That nothing happens can only be seen by waiting, so each open client costs 50 ms of real
    // time.
    for (UaTestClient* c : step.open) EXPECT_FALSE(c->waitClosed(50)) << step.elapsedMs;
  }
}

TEST_F(UaServerTest, ResponsesLargerThanThePeerTakesAreRefused) {
  start();
  UaTestClient client;
  ASSERT_TRUE(client.connect(server.port()));
  ASSERT_TRUE(client.hello(8192, 0, 1));  // one chunk of 8192 bytes at most
  ASSERT_TRUE(client.openChannel());
  ASSERT_EQ(client.createSession(), kGood);
  ASSERT_EQ(client.activateAnonymous(), kGood);
  // Namespace 0 browsed with all its references in one answer needs more.
  const auto r = client.call(enc::kBrowseRequest, [](Encoder& e) {
    e.nodeId(UaNodeId());
    e.dateTime(UaDateTime());
    e.uint32(0);
    // Zero sets no cap on references per node, so the server may not shorten the answer to make it
    // fit.
    e.uint32(0);
    e.int32(200);
    // The same node 200 times, only to make the answer big: 8192 bytes leave less than 41 for each
    // result. Direction 2 asks for references both ways, the null type with subtypes for
    // references of every type, and 63 for all their fields.
    for (int i = 0; i < 200; ++i) {
      e.nodeId(UaNodeId(id::kHierarchicalReferences));
      e.uint32(2);
      e.nodeId(UaNodeId());
      e.boolean(true);
      e.uint32(0);
      e.uint32(63);
    }
  });
  // The fault is small enough for the one chunk the client takes, so the refusal can still be
  // delivered.
  EXPECT_EQ(r.typeId, enc::kServiceFault);
  EXPECT_EQ(r.serviceResult, kBadResponseTooLarge);
}

}  // namespace
}  // namespace velmora::ua
