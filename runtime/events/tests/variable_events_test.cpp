// Variable-change events on a VMDB built from an image: subscriptions and
// their refusals, hystereses by type, renumbering, value encoding on the wire
// (read back by the test client), status bits, long strings, public
// variables from the image's section and their suspension, and full queues.
#include "events/variable_events.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/public_variable_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "concat.h"
#include "event_fixture.h"
#include "foundation/tests/built_vmdb.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/variable_properties.h"
#include "foundation/string_value.h"

namespace velmora {
namespace {

using evclient::Link;
using evclient::RequestOptions;
using tools::CodeImageBuilder;
using tools::PublicVariableDesc;
using tools::PublicVariableWriter;
using tools::ValueTable;

// Variables: BOOL 1 and USINT 2 (8-bit), INT 1, DINT 1 to 4 (DINT 4 named
// "Speed" with a property record), REAL 5, UDINT 6, ULINT 1, LINT 2,
// STRING 1 (at most 250 characters), a DINT at raw offset 8, pointer entry 1
// naming DINT 3.
std::vector<uint8_t> TestImage(const std::vector<uint8_t>& public_section = {0},
                               tools::CodeImageLayout* layout = nullptr) {
  tools::SymbolSectionWriter symbols;
  tools::SymbolDesc speed;
  speed.type_code = kTypeDint;
  speed.index = 4;
  speed.name = "Speed";
  // Only DINT 4 is given a symbol, so StatusBitsAndStampsOfThePropertyRecord can look up a
  // property record by that variable's address. Another DINT would need its own entry here first.
  symbols.SetProperties(true).SetCapacity(4).Add(speed);
  CodeImageBuilder b;
  b.SetSymbolSection(symbols.Bytes());
  // Variables of one width share a table whatever their type, so an index is taken once per width:
  // REAL 5 and UDINT 6 follow DINT 1 to 4, and LINT 2 follows ULINT 1.
  b.SetSizing(ValueTable::kTime, 1, 0, 0)
      .SetSizing(ValueTable::k8Bit, 4, 3, 0)
      .SetSizing(ValueTable::k16Bit, 2, 2, 0)
      .SetSizing(ValueTable::k32Bit, 8, 7, 0)
      .SetSizing(ValueTable::k64Bit, 3, 3, 0)
      .SetSizing(ValueTable::kString, 2, 2, 0)
      .AddStringSize(250);
  // Entry 0 of the pointer table names nothing, and the refusal test relies on that.
  b.AddPointer(kTypeDint, 3).SetPointerSizing(2, 2);
  // The raw area is 64 bytes long. The refusal test depends on this size: a DINT fits at offset 60
  // but no longer at 61.
  b.SetExtensionLevel(25).SetRawArea(64, 32);
  // The default section is a single 0, the terminator alone, so an image built without an argument
  // has no public variables.
  b.SetExtensionSection(4, public_section);
  return b.Build(layout);
}

// Fixture around one VMDB, one server that moves only when the test drives it, and one connected
// client. Client record 0 of the server is client 1 in the subscription calls and slot 0 in an
// entry; client number 0 there means a public entry. The usual order is ConnectClient, Set,
// SubscribeVariable, Scan, then Receive or ReceiveValues.
class VariableEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(TestImage()); }

  void Open(const std::vector<uint8_t>& image) {
    // A test may call this again with another image. That replaces the VMDB of SetUp, so values,
    // entries and property records obtained before are gone, and variables must be set afterwards.
    built_ = std::make_unique<BuiltVmdb>(image);
    // A failure here only leaves this function. After SetUp the test body is then skipped, but a
    // test that calls Open itself would carry on.
    ASSERT_EQ(built_->result, 0);
    vmdb_ = built_->vmdb;
  }
  // Client record 0 asks for values (and whatever else the mask names).
  void ConnectClient(uint8_t mask = evclient::kMaskValues) {
    ASSERT_TRUE(server_.Connect(link_, 0));
    // Kept because Receive must repeat the same mask with each request.
    mask_ = mask;
    ASSERT_TRUE(link_.Request(RequestOptions().Mask(mask)));
    // The result is not checked. The call lets the server take the request and its mask before a
    // test scans for values.
    server_.NoFrame(link_, 1);
  }

  // T must have exactly the width of the variable's type, since sizeof value bytes are written: a
  // wider T would run into the neighbouring variable, a narrower one would leave old bytes
  // standing.
  template <class T>
  void Set(uint8_t type, uint16_t index, T value) {
    std::memcpy(VarAddress(vmdb_, type, index), &value, sizeof value);
  }
  void SetString(uint16_t index, const std::string& text) { StringAssignText(vmdb_, index, text.c_str()); }
  // The result counts the values that were due, not the deliveries: an entry shared by two clients
  // still counts 1, and so does one whose only client turns out to be absent.
  int Scan() { return ScanVariableEvents(vmdb_, server_.get(), true, true); }

  // Every item the client receives until a frame is no longer coming.
  std::vector<evclient::Item> Receive() {
    std::vector<evclient::Item> items;
    for (;;) {
      bool got = false;
      // Five polls, each followed by a wait of up to 5 ms, without anything readable count as the
      // end. The server has no thread here, so without Poll nothing would ever arrive.
      for (int i = 0; i < 5 && !got; ++i) {
        server_.Poll(2);
        got = link_.Readable(evclient::Millis(5));
      }
      if (!got) return items;
      const auto frame = link_.Receive();
      if (!frame) return items;
      items.insert(items.end(), frame->items.begin(), frame->items.end());
      // Each frame must be answered by a request before the next one comes. The last request stays
      // open when the function returns, so the next scan's values need no new one. The mask has to
      // be the same as before, because a changed mask makes the server send public values again.
      link_.Request(RequestOptions().Mask(mask_));
    }
  }
  std::vector<evclient::Value> ReceiveValues() {
    std::vector<evclient::Value> values;
    for (const evclient::Item& item : Receive()) {
      // Items that are not values are dropped silently. Tests that check system events or the
      // separate text of a long string use Receive instead.
      if (auto v = evclient::ParseValue(item)) values.push_back(*v);
    }
    return values;
  }
  uint16_t Used() const { return vmdb_->tables[kTableEventSubscriptions].used; }
  // Counts from 0, whereas SubscribeVariable returns the position plus 1: Entry(0) is subscription
  // number 1.
  EventSubscription& Entry(int i) {
    return VmdbTableAs<EventSubscription>(vmdb_, kTableEventSubscriptions)[i];
  }

  // Holds the VMDB that vmdb_ points to, so the two must be replaced together, as Open does.
  std::unique_ptr<BuiltVmdb> built_;
  Vmdb* vmdb_ = nullptr;
  DrivenServer server_;
  Link link_;
  uint8_t mask_ = 0;
};

TEST_F(VariableEventsTest, RefusedSubscriptionsTakeNoEntry) {
  const int32_t hyst = 1;
  // With raw 0 the type and index name the variable; any other raw is a byte offset into the raw
  // area. Offset 61 fails because a DINT there would end at byte 65 of 64.
  struct Case {
    const char* what;
    int client;
    uint8_t type;
    uint16_t index;
    uint32_t raw;
  } cases[] = {
      {"client above 8", 9, kTypeDint, 1, 0},
      {"type without a value", 1, 6, 1, 0},
      {"complex type", 1, kTypeComplex, 1, 0},
      {"index beyond its table", 1, kTypeDint, 200, 0},
      {"pointer index beyond the pointer table", 1, kTypeDint | kTypeByPointer, 9, 0},
      {"empty pointer entry", 1, kTypeDint | kTypeByPointer, 0, 0},
      {"raw offset past the area", 1, kTypeDint, 0, 61},
      {"raw offset far past the area", 1, kTypeLint, 0, 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    // 0 means refused, which is why valid subscription numbers start at 1.
    EXPECT_EQ(SubscribeVariable(vmdb_, c.client, c.type, c.index, 0, &hyst, &hyst, c.raw), 0) << c.what;
    EXPECT_EQ(Used(), 0) << c.what;
  }
  // Bytes 60 to 63: the end of the variable may coincide with the end of the area.
  EXPECT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 0, 0, nullptr, nullptr, 60), 1) << "the area's last four bytes";
  EXPECT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 0, 0, nullptr, nullptr, 60), 0) << "already subscribed";
  EXPECT_EQ(SubscribeVariable(vmdb_, 2, kTypeDint | kTypeByPointer, 1, 0, nullptr, nullptr, 0), 2);
  // The result is the other way round from SubscribeVariable: 0 is success, 1 means nothing was
  // removed. The entry at offset 60 belongs to client 1 alone, so none of these three calls may
  // touch it.
  EXPECT_EQ(UnsubscribeVariable(vmdb_, 9, kTypeDint, 0, 60), 1);
  EXPECT_EQ(UnsubscribeVariable(vmdb_, 3, kTypeDint, 0, 60), 1) << "client 3 never subscribed";
  EXPECT_EQ(UnsubscribeVariable(vmdb_, 0, kTypeDint, 0, 60), 1) << "not a public entry";

  // Public entries are never joined: each call takes a position until all 256 are used.
  for (int i = Used(); i < 256; ++i) ASSERT_EQ(SubscribeVariable(vmdb_, 0, kTypeDint, 1, 5, nullptr, nullptr, 0), i + 1);
  EXPECT_EQ(SubscribeVariable(vmdb_, 0, kTypeDint, 1, 5, nullptr, nullptr, 0), 0) << "table full";
  // DINT 2 has no entry yet, so client 3 would need a new position and could not simply join an
  // existing one.
  EXPECT_EQ(SubscribeVariable(vmdb_, 3, kTypeDint, 2, 0, nullptr, nullptr, 0), 0) << "table full";
}

// Each case: the hystereses, the value first sent, then values and whether
// each is reported.
struct HysteresisCase {
  const char* what;
  uint8_t type;
  uint16_t index;
  // Held as 64 bits for every type; only the low bytes of the type's width are used.
  int64_t up, down;
  int64_t first;
  std::vector<std::pair<int64_t, bool>> steps;
};

// A value is reported once it is at least the hysteresis away from the value last sent, and then
// becomes the new centre. In the first DINT case 100 is sent with 10 either way: 109 and 91 are
// silent, 110 is reported. The band now runs from 100 to 120, so 119 and 101 are silent and 100 is
// reported.
TEST_F(VariableEventsTest, HysteresesByType) {
  ConnectClient();
  // The edges of the range differ by type. USINT 3 with 5 downward would need -2, so 0 is silent,
  // while 5 reaches 3 + 2. INT 32760 + 10 lies beyond 32767, so 32767 is silent. UDINT 0xFFFFFFF0
  // + 20 wraps to 4, so 0xFFFFFFF8 counts as above the band although it is only 8 higher. ULINT 3
  // is smaller than its 5 downward, and there every difference is reported, even 3 to 2.
  const HysteresisCase cases[] = {
      {"DINT band moves with the value sent", kTypeDint, 1, 10, 10, 100,
       {{109, false}, {91, false}, {110, true}, {119, false}, {101, false}, {100, true}}},
      {"USINT below its down band only upward", kTypeUsint, 2, 2, 5, 3, {{0, false}, {4, false}, {5, true}}},
      {"INT near its limits never overflows", kTypeInt, 1, 10, 10, 32760, {{32767, false}, {-32768, true}}},
      {"UDINT wraps its upper band", kTypeUdint, 6, 20, 5, 0xFFFFFFF0, {{0xFFFFFFF8, true}}},
      {"ULINT below its down band on any difference", kTypeUlint, 1, 2, 5, 3, {{2, true}, {1, true}, {2, true}}},
      {"LINT signed band", kTypeLint, 2, 100, 100, -1000, {{-1099, false}, {-1100, true}, {-1001, false}}},
      {"BOOL reports every change", kTypeBool, 1, 1, 1, 0, {{1, true}, {0, true}}},
  };
  for (const HysteresisCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight bytes serve every type. Taking the low bytes from the front relies on a little-endian
    // host.
    uint8_t up[8], down[8];
    std::memcpy(up, &c.up, 8);  // the low bytes of the value's width
    std::memcpy(down, &c.down, 8);
    // Copies only the width of the type, so that the sign bytes of a negative 64-bit number do not
    // spill into the next variable.
    auto set = [&](int64_t v) { std::memcpy(VarAddress(vmdb_, c.type, c.index), &v, SubscriptionValueSize(c.type)); };
    set(c.first);
    // Number 1 is expected in every case because the end of the loop empties the table again.
    ASSERT_EQ(SubscribeVariable(vmdb_, 1, c.type, c.index, 0, up, down, 0), 1);
    EXPECT_EQ(Scan(), 1) << "the value once at the first scan";
    EXPECT_EQ(Scan(), 0);
    for (const auto& [value, reported] : c.steps) {
      set(value);
      EXPECT_EQ(Scan(), reported ? 1 : 0) << value;
    }
    ASSERT_EQ(UnsubscribeVariable(vmdb_, 1, c.type, c.index, 0), 0);
    ASSERT_EQ(Used(), 0);
  }

  // REAL in floating point; without hystereses every change counts.
  Set<float>(kTypeReal, 5, 1.0f);
  // 0.5, 1.0 and 1.5 are exact in binary, so 1.5 meets the edge of the band exactly and no
  // rounding decides the result.
  const float half = 0.5f;
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeReal, 5, 0, &half, &half, 0), 1);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 3, 0, nullptr, nullptr, 0), 2);
  EXPECT_EQ(Scan(), 2);
  Set<float>(kTypeReal, 5, 1.4f);
  Set<int32_t>(kTypeDint, 3, 1);
  // The one report is DINT 3 going from 0 to 1; REAL 5 at 1.4 is still inside 1.0 plus or minus
  // 0.5.
  EXPECT_EQ(Scan(), 1);
  Set<float>(kTypeReal, 5, 1.5f);
  // The distance counts from 1.0, the value last sent, not from the 1.4 seen by the previous scan:
  // 0.5 is reached although the last step was only 0.1.
  EXPECT_EQ(Scan(), 1);
}

TEST_F(VariableEventsTest, SecondSubscriberResendsAndWidensTheBand) {
  ConnectClient();
  Link second;
  ASSERT_TRUE(server_.Connect(second, 0));
  ASSERT_TRUE(second.Request(RequestOptions().Mask(evclient::kMaskValues)));
  server_.NoFrame(second, 1);
  const int32_t ten = 10;
  Set<int32_t>(kTypeDint, 1, 100);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 1, 0, &ten, &ten, 0), 1);
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(ReceiveValues().size(), 1u);
  // The second client joins without hystereses: both get the value again,
  // and every change from then on.
  ASSERT_EQ(SubscribeVariable(vmdb_, 2, kTypeDint, 1, 0, nullptr, nullptr, 0), 1);
  // The second client shares entry 0 instead of taking a position, which is why its subscription
  // returned 1 as well.
  EXPECT_EQ(Entry(0).count, 2);
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(ReceiveValues().size(), 1u);
  // Receive reads link_ only, so the second client's frame has to be fetched separately.
  const auto for_second = server_.NextFrame(second, 2);
  ASSERT_TRUE(for_second);
  EXPECT_EQ(for_second->items.size(), 1u);
  Set<int32_t>(kTypeDint, 1, 101);
  // 101 is only 1 away from 100. Client 1 asked for 10, but the band belongs to the entry, so
  // client 1 is sent this change too.
  EXPECT_EQ(Scan(), 1);
  const auto values = ReceiveValues();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].Signed(), 101);
}

TEST_F(VariableEventsTest, RemovalRenumbersTheLastEntry) {
  ConnectClient();
  for (uint16_t i : {1, 2, 3}) Set<int32_t>(kTypeDint, i, 10 * i);
  for (uint16_t i : {1, 2, 3}) ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, i, 0, nullptr, nullptr, 0), i);
  // Sends and reads the three first values, so that the frame checked below can hold only the
  // change to DINT 3.
  Scan();
  ReceiveValues();
  ASSERT_EQ(UnsubscribeVariable(vmdb_, 1, kTypeDint, 1, 0), 0);
  EXPECT_EQ(Used(), 2);
  EXPECT_EQ(Entry(0).index, 3) << "the last entry takes the freed position";
  Set<int32_t>(kTypeDint, 3, 31);
  Scan();
  const auto values = ReceiveValues();
  ASSERT_EQ(values.size(), 1u);
  // The number follows the position: DINT 3 was subscription 3 and is now 1. A client must go by
  // type and index, not by a number it remembered.
  EXPECT_EQ(values[0].id, 1) << "its subscription number changed";
  EXPECT_EQ(values[0].index, 3);
  EXPECT_EQ(values[0].Signed(), 31);
}

TEST_F(VariableEventsTest, ValueEncodingOnTheWire) {
  ConnectClient();
  Set<int32_t>(kTypeDint, 1, -5);
  Set<uint8_t>(kTypeBool, 1, 1);
  Set<int16_t>(kTypeInt, 1, -300);
  Set<uint64_t>(kTypeUlint, 1, 0x0102030405060708ull);
  Set<float>(kTypeReal, 5, 2.5f);
  uint8_t* raw = VmdbTableData(vmdb_, kTableRawArea);
  const int32_t raw_value = 0x11223344;
  // Written in the host's byte order, while the wire carries the high byte first, as the check on
  // subscription 6 shows.
  std::memcpy(raw + 8, &raw_value, 4);
  Set<int32_t>(kTypeDint, 3, 33);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 1, 0, nullptr, nullptr, 0), 1);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeBool, 1, 0, nullptr, nullptr, 0), 2);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeInt, 1, 0, nullptr, nullptr, 0), 3);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeUlint, 1, 0, nullptr, nullptr, 0), 4);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeReal, 5, 0, nullptr, nullptr, 0), 5);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 7, 0, nullptr, nullptr, 8), 6) << "raw offset";
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint | kTypeByPointer, 1, 0, nullptr, nullptr, 0), 7);
  EXPECT_EQ(Scan(), 7);
  auto values = ReceiveValues();
  ASSERT_EQ(values.size(), 7u);
  // Keyed by subscription number, so the checks do not depend on the order in which the items
  // arrive.
  std::map<uint16_t, evclient::Value> by_id;
  for (const auto& v : values) by_id[v.id] = v;
  // -5 is 0xFFFFFFFB, sent with the high byte first.
  EXPECT_EQ(by_id[1].value, (evclient::Bytes{0xFF, 0xFF, 0xFF, 0xFB}));
  EXPECT_EQ(by_id[1].type, kTypeDint);
  EXPECT_EQ(by_id[1].index, 1);
  EXPECT_FALSE(by_id[1].raw_offset);
  EXPECT_EQ(by_id[2].value, (evclient::Bytes{1}));
  EXPECT_EQ(by_id[3].Signed(), -300);
  EXPECT_EQ(by_id[4].value, (evclient::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // 2.5 as a 32-bit float is 0x40200000.
  EXPECT_EQ(by_id[5].value, (evclient::Bytes{0x40, 0x20, 0, 0}));
  EXPECT_EQ(by_id[6].index, 0) << "a raw variable carries index 0";
  EXPECT_EQ(by_id[6].raw_offset, 8u);
  EXPECT_EQ(by_id[6].value, (evclient::Bytes{0x11, 0x22, 0x33, 0x44}));
  // The item names the pointer entry as it was subscribed, while the value is that of its target,
  // DINT 3.
  EXPECT_EQ(by_id[7].type, kTypeDint | kTypeByPointer);
  EXPECT_EQ(by_id[7].Signed(), 33);
  // The client did not ask for status bits in its mask, so no item may carry them.
  for (const auto& v : values) EXPECT_FALSE(v.status);
}

TEST_F(VariableEventsTest, StringsUpTo222TravelInTheValueItem) {
  ConnectClient();
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeString, 1, 0, nullptr, nullptr, 0), 1);
  // 222 is the longest text that fits the value item, 223 the first that does not, and 250 fills
  // the variable. Length 0 is reported too, because a new entry sends its value at the first scan
  // whatever it is.
  for (size_t length : {0, 222, 223, 250}) {
    SCOPED_TRACE(length);
    SetString(1, std::string(length, 'c'));
    EXPECT_EQ(Scan(), 1);
    const auto items = Receive();
    if (length < 223) {
      ASSERT_EQ(items.size(), 1u);
      const auto v = evclient::ParseValue(items[0]);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->Text(), std::string(length, 'c'));
    } else {
      // The text comes first in an item of its own, then the value item that marks it as long. The
      // equal date and time below show that the two belong together.
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].event_class, 132);
      EXPECT_EQ(items[0].code, 2);
      EXPECT_EQ(items[0].Text(), std::string(length, 'c'));
      const auto v = evclient::ParseValue(items[1]);
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->long_string);
      EXPECT_EQ(items[1].date, items[0].date);
      EXPECT_EQ(items[1].time, items[0].time);
    }
  }
  // Same length, other characters: the CRC tells them apart.
  SetString(1, testing_support::Concat(std::string(249, 'c'), "d"));
  EXPECT_EQ(Scan(), 1);
  // The CRC sent last is remembered, so an unchanged long string is not sent again.
  EXPECT_EQ(Scan(), 0);
}

TEST_F(VariableEventsTest, StatusBitsAndStampsOfThePropertyRecord) {
  ConnectClient(evclient::kMaskValues | evclient::kMaskStatusBits);
  PropertyRecord* record = VariablePropertiesByAddress(vmdb_, VarAddress(vmdb_, kTypeDint, 4));
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 4, 0, nullptr, nullptr, 0), 1);
  EXPECT_EQ(Scan(), 1);
  auto values = ReceiveValues();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].status, (std::array<uint32_t, 2>{0, 0})) << "a client being brought up to date";

  // The record is written in place in the VMDB. Its date and time of day are set as well, because
  // the item takes its stamp from the record.
  record->status_high = 0x80000000u;
  record->status_low = 3;
  record->date = 0x07E80101;
  record->time_of_day = 12345;
  EXPECT_EQ(Scan(), 1) << "the status changed, the value did not";
  const auto items = Receive();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].date, 0x07E80101u);
  EXPECT_EQ(items[0].time, 12345u);
  const auto v = evclient::ParseValue(items[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, (std::array<uint32_t, 2>{0x80000000u, 3}));

  Set<int32_t>(kTypeDint, 4, 9);
  EXPECT_EQ(Scan(), 1);
  values = ReceiveValues();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_FALSE(values[0].status) << "unchanged status bits are not repeated";
}

TEST_F(VariableEventsTest, FullQueueKeepsTheValuePending) {
  EventServerConfig config = RuntimeEventConfig();
  // A second item would need 42 bytes, so the queue is full after the first scan.
  config.queue_sizes[2] = 24;  // one DINT value item (21 bytes)
  DrivenServer small(config);
  Link link;
  ASSERT_TRUE(small.Connect(link, 0));
  ASSERT_TRUE(link.Request(RequestOptions().Mask(evclient::kMaskValues)));
  small.NoFrame(link, 1);
  Set<int32_t>(kTypeDint, 1, 1);
  ASSERT_EQ(SubscribeVariable(vmdb_, 1, kTypeDint, 1, 0, nullptr, nullptr, 0), 1);
  EXPECT_EQ(ScanVariableEvents(vmdb_, small.get(), true, true), 1);
  // Each scan finds a changed value and no room for it. The values are not stored one by one; only
  // the client's slot notes that something is owed.
  for (int32_t v : {2, 3, 4}) {
    Set<int32_t>(kTypeDint, 1, v);
    ScanVariableEvents(vmdb_, small.get(), true, true);
  }
  // Slot 0 belongs to client 1.
  EXPECT_EQ(Entry(0).slots[0], kSlotValuePending);
  auto frame = small.NextFrame(link, 2);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  // The queued item keeps the value it was built with, although the variable holds 4 by now.
  EXPECT_EQ(evclient::ParseValue(frame->items[0])->Signed(), 1);
  ASSERT_TRUE(link.Request(RequestOptions().Mask(evclient::kMaskValues)));
  small.NoFrame(link, 3);
  // Nothing changed since, yet the pending value goes out: the current one.
  EXPECT_EQ(ScanVariableEvents(vmdb_, small.get(), true, true), 1);
  frame = small.NextFrame(link, 4);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  // 2 and 3 are never sent: a client that reads slowly skips values in between but ends on the
  // latest one.
  EXPECT_EQ(evclient::ParseValue(frame->items[0])->Signed(), 4);
  EXPECT_EQ(Entry(0).slots[0], kSlotUpToDate);
}

TEST_F(VariableEventsTest, AbsentClientLosesItsSubscription) {
  Set<int32_t>(kTypeDint, 1, 1);
  // Subscribing does not check that client 4 is connected; only the attempt to send finds out.
  // With its last client gone, the entry is freed.
  ASSERT_EQ(SubscribeVariable(vmdb_, 4, kTypeDint, 1, 0, nullptr, nullptr, 0), 1);
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(Used(), 0) << "the value found client 4 absent";
}

TEST_F(VariableEventsTest, PublicVariablesFromTheImage) {
  PublicVariableWriter section;
  // Three kinds of record: key 77 without hystereses, key 78 with 10 either way, and key 79 for
  // the DINT at raw offset 8.
  section.Add({kTypeDint, 1, 77})
      .Add(PublicVariableDesc(kTypeDint, 2, 78)
               .Hystereses(PublicVariableWriter::ValueBytes<int32_t>(10), PublicVariableWriter::ValueBytes<int32_t>(10)))
      .Add(PublicVariableDesc(kTypeDint, 0, 79).Raw(8));
  Open(TestImage(section.Bytes()));
  // The system events are asked for as well, so that the start and the end of production can be
  // checked.
  ConnectClient(evclient::kMaskSystem | evclient::kMaskValues);
  Set<int32_t>(kTypeDint, 1, 5);
  Set<int32_t>(kTypeDint, 2, 100);
  EXPECT_EQ(ProducePublicVariables(built_->image(), vmdb_, server_.get()), 0);
  EXPECT_EQ(Used(), 3);
  VariableEventsCycle(vmdb_, server_.get());
  auto items = Receive();
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0].event_class, 1);
  EXPECT_EQ(items[0].code, 8) << "production announced before the first values";
  std::map<uint16_t, int64_t> by_key;
  for (const auto& item : items) {
    if (item.event_class != 4) continue;
    EXPECT_EQ(item.code, 255);
    // A public value carries the key from the image as its id, not its position in the table.
    by_key[evclient::ParseValue(item)->id] = evclient::ParseValue(item)->Signed();
  }
  EXPECT_EQ(by_key, (std::map<uint16_t, int64_t>{{77, 5}, {78, 100}, {79, 0}}));

  // Suspended by the application: no public values, subscriptions go on.
  GetVmdbStatus(vmdb_)->flags |= kStatusPublicEventsPaused;
  ASSERT_NE(SubscribeVariable(vmdb_, 1, kTypeDint, 3, 0, nullptr, nullptr, 0), 0);
  Set<int32_t>(kTypeDint, 1, 6);
  // 105 lies within 10 of the 100 last sent, so this change stays silent even after the pause has
  // ended.
  Set<int32_t>(kTypeDint, 2, 105);
  VariableEventsCycle(vmdb_, server_.get());
  auto values = ReceiveValues();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].index, 3);
  // Resumed: only what changed beyond its band since the last value sent.
  GetVmdbStatus(vmdb_)->flags &= static_cast<uint16_t>(~kStatusPublicEventsPaused);
  VariableEventsCycle(vmdb_, server_.get());
  values = ReceiveValues();
  // The pause left the values last sent as they were: key 77 went from 5 to 6 and is due, key 78
  // is still inside its band.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].id, 77);
  EXPECT_EQ(values[0].Signed(), 6);

  // A client that asks for no public values gets none; a mask change re-arms
  // the public entries for everyone else.
  Link quiet;
  ASSERT_TRUE(server_.Connect(quiet, 2));
  ASSERT_TRUE(quiet.Request(RequestOptions().Mask(evclient::kMaskValues | evclient::kMaskNoPublic)));
  server_.NoFrame(quiet, 3);
  VariableEventsCycle(vmdb_, server_.get());
  values = ReceiveValues();
  EXPECT_EQ(values.size(), 4u) << "the new mask re-sends every public value and the subscription";
  // Ids from 77 up are the public keys; the client's own subscription on DINT 3 has a small
  // number.
  EXPECT_EQ(std::count_if(values.begin(), values.end(), [](const auto& v) { return v.id >= 77; }), 3);
  EXPECT_TRUE(server_.NoFrame(quiet, 3));

  StopVariableEvents(vmdb_, server_.get());
  // Stopping empties the whole table, including the subscription that the client made itself.
  EXPECT_EQ(Used(), 0);
  items = Receive();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].code, 9);
}

TEST_F(VariableEventsTest, PublicSectionWalkIsBounded) {
  // A record whose hystereses are not the value's size is refused, the
  // others are entered; a section that runs past the image ends the walk.
  PublicVariableWriter section;
  // Two bytes of hysteresis do not match the four of a DINT. The last record is refused for its
  // type 6, which has no value, as in RefusedSubscriptionsTakeNoEntry.
  section.Add(PublicVariableDesc(kTypeDint, 1, 1).Hystereses({1, 0}, {1, 0}))
      .Add({kTypeDint, 2, 2})
      .Add({6, 2, 3});
  Open(TestImage(section.Bytes()));
  // The result is not a count of refusals: two of the three records are refused and it is still 1,
  // whereas a section with no refused record gives 0.
  EXPECT_EQ(ProducePublicVariables(built_->image(), vmdb_, nullptr), 1);
  EXPECT_EQ(Used(), 1);
  EXPECT_EQ(Entry(0).key, 2);

  // Cut short inside a record's fixed part, inside its hystereses, and
  // right behind it without the terminating 0.
  tools::CodeImageLayout layout;
  const std::vector<uint8_t> image = TestImage(
      PublicVariableWriter()
          .Add(PublicVariableDesc(2, 1, 1).Hystereses({1, 0, 0, 0}, {1, 0, 0, 0}))
          .Bytes(),
      &layout);
  // Offset of the public section from the start of the image; the cuts below count from here.
  const uint32_t at = layout.extension_words[4];
  ASSERT_GT(at, layout.extension_directory);
  // The record takes 16 bytes, the last 8 of them its two hystereses. 5 ends in the fixed part, 12
  // after the first hysteresis, and 16 directly behind the record.
  for (uint32_t cut : {5u, 12u, 16u}) {
    // Only the stated length is shortened; the bytes behind the cut are still in memory. The
    // walker must therefore stop by the length, not by what it would read there.
    PublicVariableWalker walker(CodeImage{image.data(), at + cut});
    PublicVariableRecord r{};
    EXPECT_EQ(walker.Next(&r), cut == 16) << cut;
    EXPECT_FALSE(walker.Next(&r));
    // Also true for 16: the record itself is whole, but the second Next finds the end of the image
    // where the terminating 0 should be.
    EXPECT_TRUE(walker.truncated()) << cut;
  }
}

}  // namespace
}  // namespace velmora
