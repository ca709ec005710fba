/*
 * Runs an OPC UA server with a fixed set of variables and two named users, for clients to be
 * tested against. The TestServer constructor wires Config, TestNodeManager and the application
 * together, and afterStartUp builds the nodes. Client reads and writes end in readValues and
 * writeValues, which work on the store map; setValue and value reach the same map from the test's
 * side, under the same mutex. Config decides who may log in, Variable what a user may then do.
 */
#include "test_server.h"

namespace velmora::ua::test {

namespace {

struct UserRight {
  const char* name;
  const char* password;
  bool mayWrite;
};
constexpr UserRight kUsers[] = {{"operator", "op-secret", true}, {"viewer", "view-secret", false}};

class Config : public ServerConfigData {
 public:
  using ServerConfigData::ServerConfigData;
  // Nothing is loaded from or saved to disk: the TestServer constructor fills in the settings, so
  // these hooks just report success.
  StatusCode loadConfiguration() override { return kGood; }
  StatusCode startUp(UaServerApplication*) override { return kGood; }
  StatusCode shutDown() override { return kGood; }
  StatusCode saveConfiguration() override { return kGood; }
  // A token type that is switched off or unsupported gives kBadIdentityTokenRejected; an unknown
  // name or wrong password gives kBadUserAccessDenied, so a test can tell the two apart.
  StatusCode checkUserIdentityToken(UaSession* session, const UaUserIdentityToken& token) override {
    bool anonymous, userName, certificate, issued;
    getUserIdentityTokenConfig(&anonymous, &userName, &certificate, &issued);
    if (token.type == UserTokenType::Anonymous) return anonymous ? kGood : kBadIdentityTokenRejected;
    if (token.type != UserTokenType::UserName || !userName) return kBadIdentityTokenRejected;
    (void)session;
    for (const auto& u : kUsers)
      if (token.userName == u.name && token.password == u.password) return kGood;
    return kBadUserAccessDenied;
  }
};

class Variable : public BaseDataVariableType {
 public:
  using BaseDataVariableType::BaseDataVariableType;
  // Rights can only shrink here: the mask keeps the read bit alone. For viewer a read-write
  // variable becomes read-only, and WriteOnly, without a read bit, ends up with no access.
  // Anonymous sessions get the variable's full level.
  uint8_t userAccessLevel(const UaSession* session) const override {
    if (!session || session->userTokenType() != UserTokenType::UserName) return accessLevel();
    for (const auto& u : kUsers)
      if (session->userName() == u.name && !u.mayWrite) return accessLevel() & kAccessCurrentRead;
    return accessLevel();
  }
};

// Indexed by built-in type id, so slot 0 has no name and the order must match the cases in
// InitialValue.
const char* const kTypeNames[] = {nullptr,  "Boolean", "SByte",  "Byte",   "Int16", "UInt16", "Int32",
                                  "UInt32", "Int64",   "UInt64", "Float", "Double", "String", "DateTime"};

// Many values would not survive a wrong type: 60000 does not fit in Int16, and 4000000000 is above
// the Int32 maximum of 2147483647. A type outside 1 to 13 gives an empty variant.
UaVariant InitialValue(uint32_t type) {
  UaVariant v;
  switch (type) {
    case 1: v.setBool(true); break;
    case 2: v.setSByte(-1); break;
    case 3: v.setByte(200); break;
    case 4: v.setInt16(-300); break;
    case 5: v.setUInt16(60000); break;
    case 6: v.setInt32(-100000); break;
    case 7: v.setUInt32(4000000000u); break;
    case 8: v.setInt64(-5000000000LL); break;
    case 9: v.setUInt64(18000000000000000000ULL); break;
    case 10: v.setFloat(1.5f); break;
    case 11: v.setDouble(2.25); break;
    case 12: v.setString("hello"); break;
    case 13: v.setDateTime(UaDateTime::fromUnixSeconds(1700000000)); break;
  }
  return v;
}

}  // namespace

class TestNodeManager : public NodeManagerBase {
 public:
  TestNodeManager() : NodeManagerBase("urn:velmora:test") {}

  StatusCode afterStartUp() override {
    const UaNodeId folderId("Demo", getNameSpaceIndex());
    auto* folder = new FolderType(folderId, "Demo", getNameSpaceIndex());
    if (IsBad(addNodeAndReference(UaNodeId(id::kObjectsFolder), folder, UaNodeId(id::kOrganizes)))) {
      // A node that was not added still belongs to this method.
      delete folder;
      return kBadInternalError;
    }
    for (uint32_t type = 1; type <= 13; ++type)
      add(folderId, kTypeNames[type], type, kAccessCurrentRead | kAccessCurrentWrite, InitialValue(type));
    UaVariant i;
    i.setInt32(7);
    add(folderId, "ReadOnly", 6, kAccessCurrentRead, i);
    add(folderId, "WriteOnly", 6, kAccessCurrentWrite, i);
    return kGood;
  }
  StatusCode beforeShutDown() override { return kGood; }

  // One lock covers the batch, so a setValue cannot fall between two variables of the same read.
  // The source timestamp is the time of the read, not of the last change.
  StatusCode readValues(const std::vector<UaVariable*>& variables, std::vector<UaDataValue>& values) override {
    std::lock_guard lock(mutex);
    values.resize(variables.size());
    for (size_t i = 0; i < variables.size(); ++i) {
      values[i] = UaDataValue(store[variables[i]->browseName().name], kGood);
      values[i].sourceTimestamp = UaDateTime::now();
    }
    return kGood;
  }

  // results is filled by index and must already have one entry per variable. Only this path raises
  // the count, so setValue leaves writeCount alone.
  StatusCode writeValues(const std::vector<UaVariable*>& variables, const std::vector<UaDataValue>& values,
                         std::vector<StatusCode>& results) override {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < variables.size(); ++i) {
      const std::string& name = variables[i]->browseName().name;
      store[name] = values[i].value;
      ++writes[name];
      results[i] = kGood;
    }
    return kGood;
  }

  mutable std::mutex mutex;  // guards store and writes; taken alone
  // Both maps are keyed by browse name, which add makes equal to the string in the node id.
  std::map<std::string, UaVariant> store;
  std::map<std::string, uint32_t> writes;

 private:
  // The node itself gets an empty variant; the real value goes to store, as kNodeManagerIo sends
  // reads and writes through the hooks above. The lock is taken only after the node is added, so
  // it is not held during the base class call.
  void add(const UaNodeId& folder, const std::string& name, uint32_t type, uint8_t access, const UaVariant& value) {
    auto* v = new Variable(UaNodeId(name, getNameSpaceIndex()), name, getNameSpaceIndex(), UaVariant(), access);
    v->setDataType(UaNodeId(type));
    v->setValueHandling(ValueHandling::kNodeManagerIo);
    if (IsBad(addNodeAndReference(folder, v, UaNodeId(id::kHasComponent)))) {
      delete v;
      return;
    }
    std::lock_guard lock(mutex);
    store[name] = value;
  }
};

// Order matters: members are destroyed in reverse, so the application goes first, while the config
// and node manager it was given pointers to still exist.
struct TestServer::Impl {
  Config config{".", ".", "."};
  TestNodeManager nodeManager;
  UaServerApplication application;
};

TestServer::TestServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  ServerConfigData& c = impl_->config;
  c.serverUri = "urn:velmora:test-server";
  c.serverName = "Velmora test server";
  c.buildInfo = BuildInfo{"urn:velmora", "Velmora", "Velmora OPC UA test server", "1.0.0", "1", UaDateTime::now()};
  c.setUserIdentityTokenConfig(true, true, false, false);
  // Lets a test ask for a session timeout as short as one second.
  c.sessions.minSessionTimeoutMs = 1000;
  auto endpoint = std::make_unique<UaEndpoint>();
  endpoint->setEndpointUrl("opc.tcp://localhost:" + std::to_string(port));
  UaEndpointSecuritySetting none;
  none.setSecurityPolicy(kSecurityPolicyNone);
  none.addMessageSecurityMode(MessageSecurityMode::None);
  endpoint->addSecuritySetting(none);
  c.addEndpoint(std::move(endpoint));
  UaServerApplication::initEnvironment();
  impl_->application.setServerConfig(&c);
  impl_->application.addNodeManager(&impl_->nodeManager);
}

TestServer::~TestServer() { stop(); }

ServerConfigData& TestServer::config() { return impl_->config; }
StatusCode TestServer::start() { return impl_->application.start(); }
void TestServer::stop() { impl_->application.stop(0, UaLocalizedText{"en", "test done"}); }
uint16_t TestServer::port() const { return impl_->application.listeningPort(); }
UaServerApplication& TestServer::application() { return impl_->application; }

// Composed, not looked up, so an unknown name yields an id too.
UaNodeId TestServer::nodeId(const std::string& name) const {
  return UaNodeId(name, impl_->nodeManager.getNameSpaceIndex());
}

void TestServer::setValue(const std::string& name, const UaVariant& value) {
  std::lock_guard lock(impl_->nodeManager.mutex);
  impl_->nodeManager.store[name] = value;
}

// An unknown name is added to the store and comes back as an empty variant.
UaVariant TestServer::value(const std::string& name) const {
  std::lock_guard lock(impl_->nodeManager.mutex);
  return impl_->nodeManager.store[name];
}

// Gives 0 for a variable never written, since the map creates a zero entry on first use.
uint32_t TestServer::writeCount(const std::string& name) const {
  std::lock_guard lock(impl_->nodeManager.mutex);
  return impl_->nodeManager.writes[name];
}

}  // namespace velmora::ua::test
