// The driver library as the engine loads it, and its address space and value
// exchange over a VMDB built from a configuration tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "address_space.h"
#include "common/driver_trace.h"
#include "foundation/io_node_access.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "io_built_vmdb.h"
#include "kovsdk/kovsdk_sim.h"
#include "ua_status.h"
#include "uagate_fixture.h"

namespace velmora::vada::ua::testing {
namespace {

// Relative to the program directory, which the fixture sets to its own temporary layout.
constexpr char kUaGate[] = "VADA/Vada_UaGate.dll";

// An application with the driver's tree: variables of every published type.
class UaTree {
 public:
  // Puts the root and one endpoint in place; folders and channels that callers add through io()
  // then go below that endpoint.
  UaTree() {
    RootPayload root;
    root.certificate = R"({"enable_self_signed": false})";  // no key to make in these tests
    io_.Driver("Vada_UaGate").Root(1, root.Bytes()).Group(EndpointPayload("127.0.0.1", 0, 1));
  }
  tools::IoConfigWriter& io() { return io_; }
  // Builds a fresh image on each call and leaves the tree as it is. The tables have room for the
  // highest index used by the channels of these tests.
  std::vector<uint8_t> Image() const {
    tools::CodeImageBuilder b = IoImage();
    b.SetSizing(tools::ValueTable::k8Bit, 16, 15, 0).SetSizing(tools::ValueTable::k16Bit, 16, 15, 0);
    b.SetSizing(tools::ValueTable::k32Bit, 16, 15, 0).SetSizing(tools::ValueTable::k64Bit, 16, 15, 0);
    b.SetSizing(tools::ValueTable::kString, 2, 1, 0).AddStringSize(255).SetSizing(tools::ValueTable::kTime, 8, 3, 0);
    return io_.BuildInto(b);
  }

 private:
  tools::IoConfigWriter io_;
};

// Loads the driver from a temporary layout and opens it over a VMDB built in memory. Open may be
// followed by exchanges and by an early close, since TearDown closes again in any case.
class UaGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.Install(VELMORA_UAGATE_DRIVER, kUaGate);
    kovsim_SetProgramDirectory(layout_.path().c_str());
    Traces().clear();
    SetTraceOutput(&CaptureTrace);
  }
  void TearDown() override {
    // The driver is closed while its VMDB still exists, because built_ owns the memory the driver
    // works on. The VMDB is null when the build failed.
    if (built_ != nullptr && built_->vmdb != nullptr) IoDriversClose(built_->vmdb);
    built_.reset();
    kovsim_SetProgramDirectory(nullptr);
  }
  // Returns the VMDB even if the driver refused to open; callers that need an open driver check
  // built_->result.
  Vmdb* Open(const UaTree& tree) {
    built_ = std::make_unique<IoBuilt>(tree.Image());
    return built_->vmdb;
  }
  void* Root() const { return IoDriverFindByName(built_->vmdb, "Vada_UaGate"); }
  // The trees here have one endpoint, so the first child of the root is the one wanted.
  void* Endpoint() const { return IoNodeFirstChild(built_->vmdb, Root()); }
  template <typename T>
  T& Var(uint16_t type, uint16_t index) const {
    // T only sets how the bytes are seen, so its width must fit the type code. A SINT read as
    // uint8_t shows -1 as 0xFF.
    return *static_cast<T*>(VarAddress(built_->vmdb, type, index));
  }

  // Members are destroyed in reverse order, so the layout with the driver library goes last, after
  // the VMDB and the hooks.
  test_plugins::PluginLayout layout_;
  IoHooks hooks_;
  std::unique_ptr<IoBuilt> built_;
};

TEST_F(UaGateTest, NodeSizesAndVersionWithoutOpen) {
  const DriverEntry entry = LoadDriverDll("Vada_UaGate");
  ASSERT_NE(entry, nullptr);
  // Indexed by tree level. The 24 bytes at level 1 hold three pointers, the ones that must be null
  // again after a close.
  const int32_t sizes[] = {0, 24, 0, 8, 16, 0};
  for (uint16_t level = 0; level < 6; ++level) {
    // Size questions come before any node exists, so the entry has to answer them with null for
    // the VMDB and the node.
    EXPECT_EQ(entry(kIoOpSize, 1, nullptr, level, nullptr, 0, nullptr), sizes[level]) << level;
    EXPECT_EQ(entry(kIoOpInitialise, 1, nullptr, level, nullptr, 0, nullptr), sizes[level]) << level;
  }
  const char* version = nullptr;
  // The text comes back through the last argument; the return value stays 0.
  EXPECT_EQ(entry(kIoOpVersion, 1, nullptr, 0, nullptr, 0, &version), 0);
  EXPECT_STREQ(version, "Driver Vada_uagate: OPC UA Server V9.4.0");
  // An operation code the driver does not know is answered with 0, not with an error.
  EXPECT_EQ(entry(77, 1, nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(entry(kIoOpClose, 1, nullptr, 1, nullptr, 0, nullptr), 0) << "close without a server";
}

TEST_F(UaGateTest, OpenRefusesATreeWithoutEndpointOrItsPayload) {
  RootPayload root;
  root.certificate = R"({"enable_self_signed": false})";
  tools::IoConfigWriter no_payload;
  // This tree has an endpoint node without a payload; the next one has no endpoint node at all.
  no_payload.Driver("Vada_UaGate").Root(1, root.Bytes()).Group();
  tools::IoConfigWriter no_endpoint;
  no_endpoint.Driver("Vada_UaGate").Root(1, root.Bytes());
  for (const tools::IoConfigWriter* io : {&no_payload, &no_endpoint}) {
    // Without this the second round could find the line left by the first.
    Traces().clear();
    IoBuilt built(io->BuildInto(IoImage()));
    EXPECT_NE(built.result, 0);
    // The version is traced even when the open is refused, so the log still shows which driver it
    // was.
    EXPECT_NE(std::find(Traces().begin(), Traces().end(), "Driver Vada_uagate: OPC UA Server V9.4.0"),
              Traces().end());
  }
}

// The tree of the exchange tests: folder A with a variable of every type,
// folder B empty, folder C with system channels.
UaTree ExchangeTree() {
  // Tests address these variables by position: 0 is "b", 1 is "d", 13 is "alt", 14 is "running"
  // and 15 is "sessions". A channel added or moved here shifts those positions and the expected
  // ids.
  UaTree tree;
  tools::IoConfigWriter& io = tree.io();
  io.SubGroup(FolderPayload("A"));
  io.Channel(kTypeBool, 1, 0, VariablePayload("b", 2));
  io.Channel(kTypeDint, 1, 0, VariablePayload("d", 2));
  io.Channel(kTypeReal, 2, 0, VariablePayload("r", 0));
  io.Channel(kTypeTime, 3, 0, VariablePayload("t", 2));
  io.Channel(kTypeString, 1, 0, VariablePayload("s", 2));
  io.Channel(kTypeSint, 2, 0, VariablePayload("si", 2));
  io.Channel(kTypeInt, 1, 0, VariablePayload("i", 2));
  io.Channel(kTypeLint, 1, 0, VariablePayload("l", 2));
  io.Channel(kTypeLreal, 2, 0, VariablePayload("lr", 2));
  io.Channel(kTypeUsint, 3, 0, VariablePayload("us", 1));
  io.Channel(kTypeUint, 2, 0, VariablePayload("ui", 2));
  io.Channel(kTypeUdint, 4, 0, VariablePayload("ud", 2));
  io.Channel(kTypeUlint, 3, 0, VariablePayload("ul", 2));
  io.Channel(kTypeDint, 5, 0, VariablePayload("", 2, 0, ""));         // no name: skipped, no id
  io.Channel(kTypeByPointer | kTypeDint, 6, 0, VariablePayload("p", 2));  // not published
  io.Channel(kTypeDint, 7, 0, VariablePayload("", 5, 0, "alt"));      // other access: read only
  io.SubGroup(FolderPayload("B"));
  io.SubGroup();  // no payload: skipped with its channel
  io.Channel(kTypeDint, 8, 0, VariablePayload("hidden", 2));
  io.SubGroup(FolderPayload("C"));
  io.Channel(kTypeUdint, 9, 0, VariablePayload("running", 3, 1));
  io.Channel(kTypeDint, 10, 0, VariablePayload("sessions", 0, 2));
  return tree;
}

TEST_F(UaGateTest, ServerStateChannelsFollowTheRunningFlag) {
  Open(ExchangeTree());
  ASSERT_EQ(built_->result, 0);
  // A 7 can come neither from a running state nor from a stopped one, so a changed value proves
  // that the exchange wrote it.
  Var<uint32_t>(kTypeUdint, 9) = 7;
  IoDriversExchange(built_->vmdb, 1);
  // No server listens (it did not start): the channel reads 0.
  EXPECT_EQ(Var<uint32_t>(kTypeUdint, 9), 0u);
  // The open itself succeeded although the server did not start, so there is still something to
  // close.
  IoDriversClose(built_->vmdb);
  Var<uint32_t>(kTypeUdint, 9) = 7;
  IoDriversExchange(built_->vmdb, 2);
  EXPECT_EQ(Var<uint32_t>(kTypeUdint, 9), 7u) << "after close nothing is written";
  // The root's node data lies in the VMDB and stays readable after the close. Its three pointers
  // must be null there.
  const auto* root = static_cast<void* const*>(Root());
  EXPECT_EQ(root[0], nullptr);
  EXPECT_EQ(root[1], nullptr) << "no node manager is left behind after a failed start";
  EXPECT_EQ(root[2], nullptr);
}

TEST_F(UaGateTest, AddressSpaceIdsFollowTheTree) {
  Open(ExchangeTree());
  // A second address space, apart from the driver's own, built over the same nodes so that its
  // contents can be looked at directly.
  AddressSpace space;
  space.Build(built_->vmdb, Endpoint());
  ASSERT_EQ(space.folders().size(), 3u);
  EXPECT_EQ(space.folders()[0]->name, "A");
  EXPECT_EQ(space.folders()[0]->node_id, 10000u);
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  for (const auto& v : space.variables()) {
    names.push_back(v->name);
    ids.push_back(v->node_id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "r", "t", "s", "si", "i", "l", "lr", "us", "ui", "ud", "ul",
                                             "alt", "running", "sessions"}));
  // Nameless and unpublished channels use no id, an empty folder uses one.
  EXPECT_EQ(ids, (std::vector<uint32_t>{10001, 10002, 10003, 10004, 10005, 10006, 10007, 10008, 10009, 10010, 10011,
                                        10012, 10013, 10014, 0, 10017}));
  // Folders and variables draw on one counter that starts at 10000. Folder A takes 10000 and its
  // 14 variables 10001 to 10014, so B gets 10015 and C 10016. The running channel takes no number
  // and shows 0, which leaves 10017 for the sessions.
  EXPECT_EQ(space.folders()[1]->node_id, 10015u);
  EXPECT_EQ(space.folders()[2]->node_id, 10016u);
  const UaVariable& us = *space.variables()[9];
  EXPECT_EQ(us.access_level, 2);
  EXPECT_FALSE(us.readable);
  EXPECT_TRUE(us.writable);
  EXPECT_EQ(space.variables()[13]->access_level, 1) << "access 5 is read only";
  // USINT is unsigned, and the OPC UA type for that is Byte; SByte is the signed one.
  EXPECT_EQ(us.data_type, kByte);
}

TEST_F(UaGateTest, ExchangeAppliesWritesThenRefreshesTheCache) {
  Open(ExchangeTree());
  AddressSpace space;
  space.Build(built_->vmdb, Endpoint());
  const auto& v = space.variables();
  // Reads are served from a cache, which stays empty until an exchange fills it.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(space.Read(*v[1]))) << "empty before the first exchange";

  Var<uint8_t>(kTypeSint, 2) = 0xFF;
  Var<int64_t>(kTypeUlint, 3) = -1;
  Var<int32_t>(kTypeDint, 1) = 5;
  // A write is only queued here and reaches the application's memory in the next exchange. The
  // status therefore says that the value was accepted, not that it has arrived.
  EXPECT_EQ(space.Write(*v[1], int32_t{11}), kGood);
  EXPECT_EQ(space.Write(*v[1], int32_t{12}), kGood) << "merged, the last wins";
  EXPECT_EQ(space.Write(*v[9], uint8_t{200}), kGood);
  EXPECT_EQ(space.Write(*v[0], true), kGood);
  EXPECT_EQ(space.Write(*v[4], std::string(300, 'x')), kGood);
  EXPECT_EQ(space.Write(*v[3], int32_t{1}), kBadNotWritable) << "TIME is not writable";
  // The top bit alone is a value that a signed 64-bit type would show as negative, so it tests
  // that ULINT stays unsigned on the way through.
  EXPECT_EQ(space.Write(*v[12], uint64_t{1} << 63), kGood);
  // The second argument is the running state, and the function answers a system kind with a
  // number. Kind 2 gives 200 sessions, while the running channel shows 1 and not 100, as it
  // follows the argument.
  space.Exchange(built_->vmdb, 1, [](int32_t kind) { return std::optional<uint32_t>(kind * 100); });

  EXPECT_EQ(Var<int32_t>(kTypeDint, 1), 12);
  EXPECT_EQ(Var<uint8_t>(kTypeUsint, 3), 200);
  EXPECT_EQ(Var<uint8_t>(kTypeBool, 1), 1);
  const auto* text = &Var<uint8_t>(kTypeString, 1);
  // Byte 1 of a string holds its length. A length of 300 stored in one byte would wrap to 44.
  EXPECT_EQ(text[1], 255) << "a long text is cut to 255 bytes, not wrapped";
  // Reading back 12 and not the 5 set before shows the order: queued writes go in first, then the
  // cache is filled from memory.
  EXPECT_EQ(std::get<int32_t>(space.Read(*v[1])), 12);
  EXPECT_EQ(std::get<int8_t>(space.Read(*v[5])), -1);
  EXPECT_EQ(std::get<uint64_t>(space.Read(*v[12])), uint64_t{1} << 63);
  EXPECT_EQ(std::get<std::string>(space.Read(*v[4])), std::string(255, 'x'));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(space.Read(*v[3]))) << "TIME has no cached value";
  EXPECT_EQ(std::get<uint32_t>(space.Read(*v[14])), 1u) << "server running";
  EXPECT_EQ(Var<uint32_t>(kTypeUdint, 9), 1u);
  EXPECT_EQ(std::get<uint32_t>(space.Read(*v[15])), 200u) << "sessions show as UInt32 on a DINT channel";
  EXPECT_EQ(Var<int32_t>(kTypeDint, 10), 200);

  // Nothing queued: the next exchange writes nothing and follows the application.
  Var<int32_t>(kTypeDint, 1) = 44;
  // Without a function the session count is unknown, while the running state still comes from the
  // argument, now 0.
  space.Exchange(built_->vmdb, 0, nullptr);
  EXPECT_EQ(std::get<int32_t>(space.Read(*v[1])), 44);
  EXPECT_EQ(std::get<uint32_t>(space.Read(*v[14])), 0u);
  EXPECT_EQ(std::get<uint32_t>(space.Read(*v[15])), 200u) << "an unknown count keeps the last value";
}

}  // namespace
}  // namespace velmora::vada::ua::testing
