// The connection check and the memory read against a built VMDB.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "workbench/extended_request.h"
#include "workbench_client/wire.h"
#include "workbench_fixture.h"

namespace velmora::testing {
namespace {

using wbclient::Bytes;

struct Answer {
  uint8_t id = 0;
  uint8_t status = 0;
  Bytes data;
};

// Runs the request part of a kind-1 frame built by the client.
Answer Execute(Vmdb* vmdb, const Bytes& frame) {
  const Bytes request(frame.begin() + 5, frame.end());
  uint8_t reply[kExtendedReplyCapacity]{};
  const uint32_t size = ExecuteExtendedRequestSized(vmdb, request.data(), static_cast<uint32_t>(request.size()),
                                                    reply, kEventServerPort);
  Answer a{reply[0], reply[1], Bytes(reply + 4, reply + size)};
  EXPECT_EQ(wbclient::GetU16(reply + 2) + 4u, size);
  return a;
}

class ExtendedRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = CounterApp().SetExtensionLevel(25).SetExtensionWord(1, 0xCAFE).Build();
    vmdb_ = BuildFromImage(image_);
    ASSERT_NE(vmdb_, nullptr);
  }
  void TearDown() override { FreeBuilt(vmdb_); }
  Bytes image_;
  Vmdb* vmdb_ = nullptr;
};

TEST_F(ExtendedRequest, ConnectionCheckComparesTheApplicationKey) {
  const Bytes ok{0x23, 0x28, 0, 0, 0, 0};
  Answer a = Execute(nullptr, wbclient::ConnectionCheckFrame(5, std::nullopt));
  EXPECT_EQ(a.id, 5);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, ok);
  EXPECT_EQ(Execute(vmdb_, wbclient::ConnectionCheckFrame(1, 0xCAFE)).data, ok);
  EXPECT_EQ(Execute(vmdb_, wbclient::ConnectionCheckFrame(1, 0xBEEF)).status, 255);
  EXPECT_EQ(Execute(vmdb_, wbclient::ExtendedFrame(1, 1, {0xCA, 0xFE})).status, 255) << "two bytes count as key 0";
  Bytes lying = wbclient::ConnectionCheckFrame(1, std::nullopt);
  lying[8] = 4;  // claims a key it does not carry
  EXPECT_EQ(Execute(vmdb_, lying).status, 255);
}

TEST_F(ExtendedRequest, MemoryReadCopiesTheAreaOrAnswersItsCode) {
  const uint64_t table_bytes = VmdbTableBytes(vmdb_, kTable32Bit);
  const struct {
    const char* what;
    Vmdb* vmdb;
    uint8_t area;
    uint32_t offset;
    uint16_t length;
    uint32_t stamp;
    uint8_t code;  // 0: success
  } cases[] = {
      {"no application", nullptr, 8, 0, 4, kAppStamp, 69},
      {"stale stamp", vmdb_, 8, 0, 4, kAppStamp + 1, 70},
      {"area 40", vmdb_, 40, 0, 4, kAppStamp, 6},
      {"area 253", vmdb_, 253, 0, 4, kAppStamp, 6},
      {"length 1001", vmdb_, 255, 0, 1001, kAppStamp, 6},
      {"past the table's end", vmdb_, 8, static_cast<uint32_t>(table_bytes) - 2, 4, kAppStamp, 6},
      {"offset that wraps", vmdb_, 255, 0xFFFFFFFE, 4, kAppStamp, 6},
      {"a table", vmdb_, 8, kCounterIndex * 4, 4, kAppStamp, 0},
      {"the whole block", vmdb_, 255, 0, 1000, kAppStamp, 0},
      {"the string-size section", vmdb_, 254, 0, 1, kAppStamp, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Execute(c.vmdb, wbclient::MemoryReadFrame(9, c.area, c.offset, c.length, c.stamp));
    EXPECT_EQ(a.status, 0);
    if (c.code != 0) {
      EXPECT_EQ(a.data, Bytes{c.code});
      continue;
    }
    ASSERT_EQ(a.data.size(), 8u + c.length);
    EXPECT_EQ(a.data[1], c.area);
    EXPECT_EQ(wbclient::GetU32(a.data.data() + 2), c.offset);
    EXPECT_EQ(wbclient::GetU16(a.data.data() + 6), c.length);
  }
  const Answer counter = Execute(vmdb_, wbclient::MemoryReadFrame(9, 8, kCounterIndex * 4, 4, kAppStamp));
  uint32_t value;
  std::memcpy(&value, counter.data.data() + 8, 4);
  EXPECT_EQ(value, kCounterInitial);
  const Answer whole = Execute(vmdb_, wbclient::MemoryReadFrame(9, 255, 0, 640, kAppStamp));
  EXPECT_EQ(std::memcmp(whole.data.data() + 8, vmdb_, 640), 0) << "area 255 is the block from its directory";
}

TEST_F(ExtendedRequest, OtherTypesAndTruncatedRequestsFail) {
  for (uint8_t type : {0, 2, 3, 9, 12, 255}) {
    SCOPED_TRACE(type);
    const Answer a = Execute(vmdb_, wbclient::ExtendedFrame(4, type, {}));
    EXPECT_EQ(a.status, 255);
    EXPECT_TRUE(a.data.empty());
  }
  Bytes cut = wbclient::MemoryReadFrame(9, 8, 0, 4, kAppStamp);
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Execute(vmdb_, cut).data, Bytes{6});
}

}  // namespace
}  // namespace velmora::testing
