// The extended requests against built VMDBs: the connection check, queued
// instruction words, subscriptions, the memory read and paths.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "events/variable_events.h"
#include "foundation/byte_order.h"
#include "codeimage/monitor_sample_image.h"
#include "workbench/extended_request.h"
#include "workbench_client/monitoring.h"
#include "workbench_client/wire.h"
#include "workbench_fixture.h"

namespace velmora::testing {
namespace {

namespace monitor = tools::monitor;

using wbclient::Bytes;

using Answer = ExtendedAnswer;
// Hands the frame straight to the executor with no connection in between. A null vmdb stands for a
// server without an application.
Answer Execute(Vmdb* vmdb, const Bytes& frame) { return ExecuteFrame(vmdb, frame); }

// Builds a fresh block from the counter application for each test. Extension word 1 holds 0xCAFE,
// the key that the connection check is compared with.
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
  // A check without a key succeeds even when no application is loaded, and the answer repeats the
  // request's id.
  Answer a = Execute(nullptr, wbclient::ConnectionCheckFrame(5, std::nullopt));
  EXPECT_EQ(a.id, 5);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, ok);
  EXPECT_EQ(Execute(vmdb_, wbclient::ConnectionCheckFrame(1, 0xCAFE)).data, ok);
  EXPECT_EQ(Execute(vmdb_, wbclient::ConnectionCheckFrame(1, 0xBEEF)).status, 255);
  EXPECT_EQ(Execute(vmdb_, wbclient::ExtendedFrame(1, 1, {0xCA, 0xFE})).status, 255) << "two bytes count as key 0";
  Bytes lying = wbclient::ConnectionCheckFrame(1, std::nullopt);
  // Byte 8 holds the size of the key. Four bytes are claimed while none follow, and the request
  // must fail instead of reading past its end.
  lying[8] = 4;  // claims a key it does not carry
  EXPECT_EQ(Execute(vmdb_, lying).status, 255);
}

// Refusals are answered inside the data: the status stays 0 and one byte gives the reason, 69 for
// no application, 70 for a stamp that does not match and 6 for a bad area or range.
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
  // The range cases sit on the limits. A length of 1000 is accepted and 1001 is not. Four bytes
  // from two before the table's end reach two bytes too far. Offset 0xFFFFFFFE plus 4 is 2 in 32
  // bits, so a sum formed in that width would look as if it were in range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Execute(c.vmdb, wbclient::MemoryReadFrame(9, c.area, c.offset, c.length, c.stamp));
    EXPECT_EQ(a.status, 0);
    if (c.code != 0) {
      EXPECT_EQ(a.data, Bytes{c.code});
      continue;
    }
    // The header in front of the copied bytes is eight long: code, area, four bytes of offset and
    // two of length. The last three repeat the request.
    ASSERT_EQ(a.data.size(), 8u + c.length);
    EXPECT_EQ(a.data[1], c.area);
    EXPECT_EQ(wbclient::GetU32(a.data.data() + 2), c.offset);
    EXPECT_EQ(wbclient::GetU16(a.data.data() + 6), c.length);
  }
  const Answer counter = Execute(vmdb_, wbclient::MemoryReadFrame(9, 8, kCounterIndex * 4, 4, kAppStamp));
  uint32_t value;
  // The value is copied out in the processor's own byte order, and memcpy needs no alignment of
  // the reply buffer.
  std::memcpy(&value, counter.data.data() + 8, 4);
  EXPECT_EQ(value, kCounterInitial);
  const Answer whole = Execute(vmdb_, wbclient::MemoryReadFrame(9, 255, 0, 640, kAppStamp));
  EXPECT_EQ(std::memcmp(whole.data.data() + 8, vmdb_, 640), 0) << "area 255 is the block from its directory";
}

TEST_F(ExtendedRequest, OtherTypesAndTruncatedRequestsFail) {
  for (uint8_t type : {0, 2, 9, 10, 12, 255}) {
    SCOPED_TRACE(type);
    const Answer a = Execute(vmdb_, wbclient::ExtendedFrame(4, type, {}));
    // An unknown type fails through the status and has no data, unlike a refused memory read.
    EXPECT_EQ(a.status, 255);
    EXPECT_TRUE(a.data.empty());
  }
  Bytes cut = wbclient::MemoryReadFrame(9, 8, 0, 4, kAppStamp);
  // Removes the last three bytes of the request. A memory read that is too short is answered with
  // code 6, the same as a bad range.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Execute(vmdb_, cut).data, Bytes{6});
}

// Loads the monitoring sample application and gives the tests a direct view of the block, so they
// can check what a request changed as well as what it answered.
class MonitoringRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = monitor::MonitorApp().Build();
    vmdb_ = BuildFromImage(image_);
    ASSERT_NE(vmdb_, nullptr);
    status_ = GetVmdbStatus(vmdb_);
  }
  void TearDown() override { FreeBuilt(vmdb_); }
  const uint8_t* Queue() { return VmdbTableData(vmdb_, kTableSystemProgram); }
  // Reads the table's count anew on each call, so it follows every request that adds or removes an
  // entry.
  uint16_t Subscriptions() const { return vmdb_->tables[kTableEventSubscriptions].used; }
  // There is no range check here: i has to stay below Subscriptions().
  const EventSubscription& Entry(int i) { return VmdbTableAs<EventSubscription>(vmdb_, kTableEventSubscriptions)[i]; }

  Bytes image_;
  Vmdb* vmdb_ = nullptr;
  VmdbStatus* status_ = nullptr;
};

TEST_F(MonitoringRequest, QueuedWordsGoBehindEachOtherWithTheEndWordBehindThem) {
  EXPECT_EQ(Execute(nullptr, wbclient::QueueWordsFrame(1, {267, 2, 7})).status, 0) << "no application: nothing";
  ASSERT_EQ(Execute(vmdb_, wbclient::QueueWordsFrame(1, {267, 2, 0x7777})).status, 0);
  // The count is in bytes and leaves out the end word: three words make 6, and the fourth brings
  // it to 8.
  EXPECT_EQ(status_->system_program_queued, 6);
  ASSERT_EQ(Execute(vmdb_, wbclient::QueueWordsFrame(2, {526})).status, 0);
  EXPECT_EQ(status_->system_program_queued, 8);
  // The first request put its end word 68 at byte 6. The second writes 526 over it and sets a new
  // 68 behind, so the queue always reads as one closed sequence.
  const uint16_t expected[] = {267, 2, 0x7777, 526, 68};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoadU16(Queue() + 2 * i), expected[i]) << i;

  const uint32_t capacity = static_cast<uint32_t>(VmdbTableBytes(vmdb_, kTableSystemProgram));
  // Eight bytes are already queued and two are kept for the end word. With a capacity of 100
  // bytes, room would be 45 words, and the count would then be 98, which is the capacity minus 2.
  const uint16_t room = static_cast<uint16_t>((capacity - 8 - 2) / 2);  // words that exactly fill it
  Bytes odd = wbclient::QueueWordsFrame(3, {1, 2});
  // Byte 7 is the length in bytes, 4 for the two words sent. A value of 3 would split a word.
  odd[7] = 3;  // three bytes
  Bytes claims = wbclient::QueueWordsFrame(3, {1, 2});
  claims[7] = 6;  // more than arrived
  const struct {
    const char* what;
    Bytes frame;
    uint8_t status;
    uint16_t queued;
  } cases[] = {
      {"odd length", odd, 255, 8},
      {"a length past the bytes received", claims, 255, 8},
      {"one word past the area with the end word", wbclient::QueueWordsFrame(3, std::vector<uint16_t>(room + 1u, 526)),
       255, 8},
      {"exactly filling the area", wbclient::QueueWordsFrame(3, std::vector<uint16_t>(room, 526)), 0,
       static_cast<uint16_t>(capacity - 2)},
      {"no word more after that", wbclient::QueueWordsFrame(3, {526}), 255, static_cast<uint16_t>(capacity - 2)},
  };
  // The cases share one queue and depend on their order: the refused ones must leave the count at
  // 8 so that the filling case fits exactly, and the last case needs the full queue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Execute(vmdb_, c.frame).status, c.status);
    EXPECT_EQ(status_->system_program_queued, c.queued);
  }
  // In a full queue the end word takes the last two bytes of the area.
  EXPECT_EQ(LoadU16(Queue() + capacity - 2), 68);
}

// Describes a variable by type and table index for one client. Width and hystereses default to 0,
// which is how the items without limits are sent.
wbclient::VariableItem Item(uint8_t type, uint16_t index, uint16_t client, uint8_t width = 0, uint64_t upper = 0,
                            uint64_t lower = 0) {
  wbclient::VariableItem item;
  item.type = type;
  item.index = index;
  item.client = client;
  item.width = width;
  item.upper = upper;
  item.lower = lower;
  return item;
}

// Describes a value by its byte offset in the raw area and leaves the index at 0. Such items go
// into frames built with the raw flag set to true.
wbclient::VariableItem RawItem(uint8_t type, uint32_t offset, uint16_t client) {
  wbclient::VariableItem item = Item(type, 0, client);
  item.raw_offset = offset;
  return item;
}

TEST_F(MonitoringRequest, SubscriptionsAnswerPerItemAndReachTheVariableTable) {
  using namespace monitor;
  // Without an application a subscription fails as a whole, while a removal succeeds because
  // nothing is left to remove.
  EXPECT_EQ(Execute(nullptr, wbclient::SubscribeFrame(1, {Item(2, kCounter, 1)})).status, 255);
  EXPECT_EQ(Execute(nullptr, wbclient::UnsubscribeFrame(1, {Item(2, kCounter, 1)})).status, 0);
  const Answer empty = Execute(vmdb_, wbclient::SubscribeFrame(1, {}));
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.data, Bytes{0});

  const Answer a = Execute(vmdb_, wbclient::SubscribeFrame(9, {
                                                                  Item(2, kCounter, 1, 4, 0x10, 0x20),
                                                                  Item(2, kCounter, 1),      // already
                                                                  Item(2, kCounter, 9),      // no such client
                                                                  Item(2, kDword, 2, 3),     // width 3
                                                                  Item(11, kWord, 2, 2, 5),  // after it
                                                                  Item(0, 1, 2),             // no value type
                                                                  Item(2, 60000, 2),         // past the table
                                                              }));
  ASSERT_EQ(a.status, 0);
  const auto answers = wbclient::ParseSubscribeAnswers(a.data);
  ASSERT_TRUE(answers);
  // 0 means subscribed and 1 refused. A refused item does not stop the ones after it: the items at
  // positions 0 and 4 are accepted, which gives the two entries counted below.
  const uint8_t results[] = {0, 1, 1, 1, 0, 1, 1};
  ASSERT_EQ(answers->size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ((*answers)[i].result, results[i]) << i;
  // Each answer starts by repeating the item it belongs to, here the type and a two-byte index
  // with the high byte first.
  EXPECT_EQ((*answers)[4].head, (Bytes{11, 0, kWord}));
  ASSERT_EQ(Subscriptions(), 2);
  EXPECT_EQ(LoadU32(Entry(0).upper), 0x10u) << "hystereses in the processor's order";
  EXPECT_EQ(LoadU32(Entry(0).lower), 0x20u);
  // This item has width 2, so its hysteresis is stored and read back as two bytes, where the
  // counter's takes four.
  EXPECT_EQ(LoadU16(Entry(1).upper), 5);

  const Answer raw = Execute(vmdb_, wbclient::SubscribeFrame(2, {RawItem(16, kRawDword, 3), RawItem(16, 62, 3)}, true));
  const auto raw_answers = wbclient::ParseSubscribeAnswers(raw.data, true);
  ASSERT_TRUE(raw_answers);
  // A raw item is repeated in seven bytes: the type, two index bytes and a four-byte offset with
  // the high byte first.
  EXPECT_EQ((*raw_answers)[0].head, (Bytes{16, 0, 0, 0, 0, 0, kRawDword}));
  EXPECT_EQ((*raw_answers)[0].result, 0);
  EXPECT_EQ((*raw_answers)[1].result, 1) << "a value past the raw area";
  EXPECT_EQ(Subscriptions(), 3);

  // Naming the same subscription twice is no error: the second removal finds nothing and the
  // status is still 0.
  EXPECT_EQ(Execute(vmdb_, wbclient::UnsubscribeFrame(3, {Item(2, kCounter, 1), Item(2, kCounter, 1)})).status, 0);
  EXPECT_EQ(Execute(vmdb_, wbclient::UnsubscribeFrame(3, {RawItem(16, kRawDword, 3)}, true)).data, Bytes{});
  EXPECT_EQ(Subscriptions(), 1);
  // The word variable was the second entry and is now the first, so a removal closes the gap and
  // entries may change position. A position must not be kept across a removal.
  EXPECT_EQ(Entry(0).index, kWord);
}

TEST_F(MonitoringRequest, AListThatDoesNotFitFailsWholeAndSubscribesNothing) {
  using namespace monitor;
  // These items name a valid raw value, so it is the size of the answer and not an item that makes
  // the request fail: each one needs seven head bytes and a result byte.
  std::vector<wbclient::VariableItem> many(255, RawItem(16, kRawDword, 1));
  many[0].client = 2;
  Bytes cut = wbclient::SubscribeFrame(1, {Item(2, kCounter, 1), Item(11, kWord, 1, 2, 1, 2)});
  cut.resize(cut.size() - 1);  // the last hysteresis byte did not arrive
  Bytes cut_removal = wbclient::UnsubscribeFrame(1, {Item(2, kCounter, 1), Item(11, kWord, 1)});
  cut_removal.resize(cut_removal.size() - 1);
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      // 8 x 255 + 1 answer bytes do not fit the reply area.
      {"type 6 with 255 items", wbclient::SubscribeFrame(1, many, true)},
      {"a count past the items received", cut},
      {"a removal past the items received", cut_removal},
      {"no count byte", wbclient::ExtendedFrame(1, 4, {})},
  };
  // The one subscription made here is also named first in both cut lists. If the count is still 1
  // after each case, the complete items in front of the cut were not acted on either.
  ASSERT_EQ(Execute(vmdb_, wbclient::SubscribeFrame(1, {Item(2, kCounter, 1)})).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Execute(vmdb_, c.frame);
    EXPECT_EQ(a.status, 255);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(Subscriptions(), 1);
  }
}

TEST_F(MonitoringRequest, APathIsDescribedWithTheApplicationsStamp) {
  using namespace monitor;
  Bytes unterminated = wbclient::DescribePathFrame(1, "Counter");
  // The text is still whole, but nothing marks its end within the frame. The server must refuse it
  // and not search beyond the received bytes.
  unterminated.pop_back();  // the NUL did not arrive
  const struct {
    const char* what;
    Vmdb* vmdb;
    Bytes frame;
    Bytes description;  // empty: status 255
  } cases[] = {
      {"a member", vmdb_, wbclient::DescribePathFrame(1, "Rec.On"), {1, 0, 0, 0, 0, 0, 0, kRecOn}},
      {"members match case-blind", vmdb_, wbclient::DescribePathFrame(1, "rec.SPEED"), {2, 0, 0, 0, 0, 0, 0, kRec}},
      {"a variable of a table", vmdb_, wbclient::DescribePathFrame(1, "Text"), {5, kTextMax, 0, kText, 0, 0, 0, 0}},
      {"no such member", vmdb_, wbclient::DescribePathFrame(1, "Rec.Off"), {}},
      {"no such variable", vmdb_, wbclient::DescribePathFrame(1, "Nothing"), {}},
      {"an empty path", vmdb_, wbclient::DescribePathFrame(1, ""), {}},
      {"no NUL within the bytes received", vmdb_, unterminated, {}},
      {"no application", nullptr, wbclient::DescribePathFrame(1, "Rec.On"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Execute(c.vmdb, c.frame);
    // The empty description marks the cases that must fail, which have status 255 and no data.
    if (c.description.empty()) {
      EXPECT_EQ(a.status, 255);
      EXPECT_TRUE(a.data.empty());
      continue;
    }
    EXPECT_EQ(a.status, 0);
    const auto d = wbclient::ParsePathDescription(a.data);
    ASSERT_TRUE(d);
    // The leading eight bytes are compared as they were sent. The stamp is checked separately,
    // since a client must present it in later memory reads and a wrong one is refused there.
    EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 8), c.description);
    EXPECT_EQ(d->stamp, kStamp);
  }
}

}  // namespace
}  // namespace velmora::testing
