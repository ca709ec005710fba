// Producer frames applied to a consumer VMDB: conversions into every local
// type, strings, status bits and stamps, locked variables, malformed items,
// the connection state in status variables, and redundant pairs.
#include <gtest/gtest.h>

#include <cmath>

#include "binding_fixture.h"
#include "foundation/variable_properties.h"

namespace velmora {
namespace {

using tools::BindingSectionWriter;

// Year in the upper 16 bits (0x07E8 is 2024), then a byte for the month and one for the day (0x15
// is 21). Dates in this form order as plain integers, so the pair cases below can use kDate + 1 as
// the next day and kDate - 1 as the day before.
constexpr uint32_t kDate = 0x07E80315;  // 2024-03-21

TEST(BindingValues, RemoteValuesAreConvertedToTheLocalType) {
  struct Case {
    const char* what;
    uint8_t remote_type;
    Bytes value;
    uint8_t local_type;
    uint16_t local_index;
    // Gets the whole consumer because the local variable, and so the type to read it with, differs
    // from case to case.
    std::function<bool(const Consumer&)> check;
  } cases[] = {
      {"REAL into DINT", kTypeReal, BigEndian(3.75f), kTypeDint, 1,
       [](const Consumer& c) { return c.Get<int32_t>(kTypeDint, 1) == 3; }},
      {"DINT into REAL", kTypeDint, BigEndian(int32_t{-42}), kTypeReal, 5,
       [](const Consumer& c) { return c.Get<float>(kTypeReal, 5) == -42.0f; }},
      {"DINT into USINT keeps the low byte", kTypeDint, BigEndian(int32_t{0x1FF}), kTypeUsint, 2,
       [](const Consumer& c) { return c.Get<uint8_t>(kTypeUsint, 2) == 0xFF; }},
      {"INT into BOOL", kTypeInt, BigEndian(int16_t{-2}), kTypeBool, 1,
       [](const Consumer& c) { return c.Get<uint8_t>(kTypeBool, 1) == 1; }},
      {"UINT into INT", kTypeUint, BigEndian(uint16_t{0xFFFE}), kTypeInt, 1,
       [](const Consumer& c) { return c.Get<int16_t>(kTypeInt, 1) == -2; }},
      {"LREAL into LINT", kTypeLreal, BigEndian(-7.9), kTypeLint, 1,
       [](const Consumer& c) { return c.Get<int64_t>(kTypeLint, 1) == -7; }},
      {"ULINT into LREAL", kTypeUlint, BigEndian(uint64_t{1} << 40), kTypeLreal, 2,
       [](const Consumer& c) { return c.Get<double>(kTypeLreal, 2) == std::ldexp(1.0, 40); }},
      {"TIME into UDINT", kTypeTime, BigEndian(uint32_t{86399999}), kTypeUdint, 6,
       [](const Consumer& c) { return c.Get<uint32_t>(kTypeUdint, 6) == 86399999u; }},
      {"SINT into DINT widens by its sign", kTypeSint, Bytes{0x80}, kTypeDint, 1,
       [](const Consumer& c) { return c.Get<int32_t>(kTypeDint, 1) == -128; }},
      {"STRING into DINT leaves it unchanged", kTypeString, StringValueBytes("123"), kTypeDint, 1,
       [](const Consumer& c) { return c.Get<int32_t>(kTypeDint, 1) == 55; }},
      {"STRING cut to the local maximum", kTypeString, StringValueBytes("hello world!"), kTypeString, 1,
       [](const Consumer& c) { return c.String(1) == "hello worl"; }},
      {"empty STRING (a long one travels apart)", kTypeString, StringValueBytes(""), kTypeString, 1,
       [](const Consumer& c) { return c.String(1).empty(); }},
      {"DINT into STRING leaves it unchanged", kTypeDint, BigEndian(int32_t{9}), kTypeString, 1,
       [](const Consumer& c) { return c.String(1) == "before"; }},
      {"a type without a value writes nothing", kTypeComplex, BigEndian(int32_t{9}), kTypeDint, 1,
       [](const Consumer& c) { return c.Get<int32_t>(kTypeDint, 1) == 55; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BindingSectionWriter binding;
    // The arguments of Bind are the local type, the kind (1 is the value), the local index and the
    // key. Key 7 matches the item sent below. Nothing in these tests opens a connection, so port 1
    // is never dialled; frames go straight into the connection's buffer.
    binding.Producer("127.0.0.1", 1).Bind(c.local_type, 1, c.local_index, 7);
    Consumer consumer(binding);
    ASSERT_TRUE(consumer.ok());
    // Known contents for DINT 1 and STRING 1, set before the frame is applied. Without them, "left
    // unchanged" could not be told from a written zero, nor a written empty string from one that
    // was empty all along.
    consumer.Set<int32_t>(kTypeDint, 1, 55);
    StringAssignText(consumer.vmdb(), 1, "before");
    consumer.Connected(0);
    consumer.Apply(0, FrameBytes({Value(7, c.remote_type, c.value)}));
    EXPECT_TRUE(c.check(consumer));
  }
}

// One item is spread over all bindings of its key: key 3 feeds a named variable, a raw offset, a
// pointer target, a time and a date, while the binding on key 4 must stay untouched.
TEST(BindingValues, RawPointerTimeAndDateVariablesAndStatusBits) {
  BindingSectionWriter binding;
  binding.Producer("127.0.0.1", 1)
      .Bind(kTypeDint, 1, 4, 3)                      // Speed: value, status bits, stamps
      .Bind(kTypeDint, 1, 0, 3, 8)                   // raw offset 8
      .Bind(kTypeDint | kTypeByPointer, 1, 1, 3)     // pointer entry 1: DINT 3
      .Bind(kTypeUdint, 4, 6, 3)                     // time of day of key 3
      .Bind(kTypeDint, 5, 7, 3)                      // date of key 3
      .Bind(kTypeDint, 1, 8, 4);                     // another key
  Consumer consumer(binding);
  ASSERT_TRUE(consumer.ok());
  consumer.Connected(0);
  // Index 9 is the producer's own and plays no part in where the value lands; the bindings decide
  // that. As it is not 0, the two status words follow the value directly. 45296789 ms is
  // 12:34:56.789.
  WireItem item{4, 255, kDate, 45296789, ValueData(3, kTypeDint, 9, BigEndian(int32_t{-5}), {0x80000001, 0x10})};
  consumer.Apply(0, FrameBytes({item}));
  Vmdb* vmdb = consumer.vmdb();
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 4), -5);
  int32_t raw = 0;
  // The raw area is addressed in bytes, so the binding's offset 8 is added to the table's start as
  // it stands.
  std::memcpy(&raw, VmdbTableData(vmdb, kTableRawArea) + 8, 4);
  EXPECT_EQ(raw, -5);
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 3), -5);
  EXPECT_EQ(consumer.Get<uint32_t>(kTypeUdint, 6), 45296789u);
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 7), static_cast<int32_t>(kDate));
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 8), 0);
  // The record is found through the variable's address, and the pointer is kept: the checks after
  // the later frames read the same record again.
  const PropertyRecord* speed = VariablePropertiesByAddress(vmdb, VarAddress(vmdb, kTypeDint, 4));
  ASSERT_NE(speed, nullptr);
  // The first status word sent is the high one, the second the low one.
  EXPECT_EQ(speed->status_high, 0x80000001u);
  EXPECT_EQ(speed->status_low, 0x10u);
  EXPECT_EQ(speed->date, kDate);
  EXPECT_EQ(speed->time_of_day, 45296789u);

  // A value without status bits leaves them; the producer's raw-offset form
  // (index 0, offset behind the value) is read past correctly.
  WireItem raw_form{4, 255, kDate, 1, ValueData(3, kTypeDint, 0, BigEndian(int32_t{6}), {}, 40)};
  // The data is 13 bytes: key 2, type 1, index 2, value 4, raw offset 4. Nothing is left for
  // status bits, so the 40 must not be taken for a status word.
  consumer.Apply(0, FrameBytes({raw_form}));
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 4), 6);
  EXPECT_EQ(speed->status_high, 0x80000001u);
  WireItem raw_with_status{4, 255, kDate, 2, ValueData(3, kTypeDint, 0, BigEndian(int32_t{7}), {0, 2}, 40)};
  // Here the words {0, 2} come after the offset. If the offset were not skipped, 40 and 0 would be
  // read as the status and status_low would not be 2.
  consumer.Apply(0, FrameBytes({raw_with_status}));
  EXPECT_EQ(speed->status_low, 2u);
  // The stamp goes back from 45296789 to 2 and is still taken: this producer belongs to no pair,
  // so there is no other stamp to compare it with.
  EXPECT_EQ(speed->time_of_day, 2u);
}

TEST(BindingValues, ItemsAreReadOnlyWithinTheFrameAndTheirLength) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  const Bytes dint9 = BigEndian(int32_t{9});
  // The item's length is truthful, but a DINT needs four value bytes and three are there. The size
  // the type demands has to be checked against what the item holds.
  Bytes short_value = FrameBytes({WireItem{4, 255, 0, 0, ValueData(7, kTypeDint, 1, {0, 0, 9})}});
  Bytes long_string = FrameBytes({WireItem{4, 255, 0, 0, ValueData(7, kTypeString, 1, {5, 'a', 'b'})}});
  Bytes raw_cut = FrameBytes({WireItem{4, 255, 0, 0, ValueData(7, kTypeDint, 1, dint9)}});
  // The frame's header, version and count take 6 bytes and the item's header 12; in the data, the
  // index sits behind the key (2) and the type (1). With index 0 the item would need 13 data
  // bytes, and it has 9.
  raw_cut[6 + 12 + 3] = 0;  // index 0 announces a raw offset the item does not hold
  raw_cut[6 + 12 + 4] = 0;
  Bytes past_frame = FrameBytes({Value(7, kTypeDint, dint9)});
  // Byte 2 of an item is its data length. The true length is 9 in a frame of 27 bytes, so 40
  // points well past the end.
  past_frame[6 + 2] = 40;  // the item says it is longer than the frame
  Bytes count_too_high = FrameBytes({});
  // Byte 5 of the frame is the item count: three are announced and none follows.
  count_too_high[5] = 3;
  Bytes wrong_version = FrameBytes({Value(7, kTypeDint, dint9)}, 17);
  Bytes header_only{'J', '8', 0, 0};
  const Case cases[] = {
      {"a value shorter than its type", short_value},
      {"a string longer than its item", long_string},
      {"index 0 without the raw offset", raw_cut},
      {"an item running past the frame", past_frame},
      {"more items counted than sent", count_too_high},
      {"a version other than 18", wrong_version},
      {"a frame of its header only", header_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BindingSectionWriter binding;
    // A DINT and a STRING are bound to the same key, so each malformed frame is checked against
    // both destinations, whichever type its item claims.
    binding.Producer("127.0.0.1", 1).Bind(kTypeDint, 2, 2).Bind(kTypeDint, 1, 1, 7).Bind(kTypeString, 1, 1, 7);
    Consumer consumer(binding);
    ASSERT_TRUE(consumer.ok());
    consumer.Set<int32_t>(kTypeDint, 1, 55);
    consumer.Connected(0);
    consumer.Apply(0, c.frame);
    EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 1), 55);
    EXPECT_EQ(consumer.String(1), "");
  }
}

// Locks are kept per index with a bit for each width group. Locking the 8-bit group of index 2
// therefore holds USINT 2 but not DINT 2, although both have index 2.
TEST(BindingValues, LockedVariablesAreNeverWritten) {
  BindingSectionWriter binding;
  binding.Producer("127.0.0.1", 1)
      .Bind(kTypeUsint, 2, 2)       // status, locked
      .Bind(kTypeBool, 0x16, 4)     // status bit, not locked
      .Bind(kTypeDint, 1, 1, 7)     // value, locked
      .Bind(kTypeDint, 1, 2, 7);    // value, another group of index 2 locked
  Consumer consumer(binding);
  ASSERT_TRUE(consumer.ok());
  consumer.Set<uint8_t>(kTypeUsint, 2, 77);
  consumer.Set<int32_t>(kTypeDint, 1, 55);
  consumer.Lock(2, kLock8Bit);
  consumer.Lock(1, kLock32Bit);
  // This already updates the status variables, so the locks have to be in place before it;
  // otherwise USINT 2 would lose its 77 here.
  consumer.Connected(0);
  consumer.Apply(0, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{9}))}));
  EXPECT_EQ(consumer.Get<uint8_t>(kTypeUsint, 2), 77);
  EXPECT_EQ(consumer.Get<uint8_t>(kTypeBool, 4), 0);
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 1), 55);
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 2), 9);  // 8-bit lock of index 2 is another group
  consumer.connection(0).state = kBindingIdle;
  // Setting the state by hand changes no variable until this call. That BOOL 4 then turns to 1
  // shows the update ran, so USINT 2 keeps 77 because of its lock.
  UpdateConnectionVariables(consumer.vmdb(), 0);
  EXPECT_EQ(consumer.Get<uint8_t>(kTypeUsint, 2), 77);
  EXPECT_EQ(consumer.Get<uint8_t>(kTypeBool, 4), 1);
}

TEST(BindingValues, StatusVariablesFollowTheConnection) {
  // Kind 2 into BOOL, USINT, DINT, REAL; kind 0x26 (bit 1) on a USINT; 0x16
  // on a BOOL; the error bits (kind 3).
  BindingSectionWriter binding;
  binding.Producer("127.0.0.1", 1)
      .Bind(kTypeBool, 2, 1)
      .Bind(kTypeUsint, 2, 2)
      .Bind(kTypeDint, 2, 1)
      .Bind(kTypeReal, 2, 5)
      .Bind(kTypeUsint, 0x26, 5)
      .Bind(kTypeBool, 0x16, 4)
      .Bind(kTypeUdint, 3, 6)
      .Bind(kTypeDint, 1, 2, 7);
  Consumer consumer(binding);
  ASSERT_TRUE(consumer.ok());
  // Presets that must survive: kind 0x26 may change bit 1 and no other bit of the USINT (0xF0
  // becomes 0xF2), and a status bound to a REAL is not written at all.
  consumer.Set<uint8_t>(kTypeUsint, 5, 0xF0);
  consumer.Set<float>(kTypeReal, 5, 1.5f);
  struct Step {
    const char* what;
    std::function<void(Consumer&)> act;
    // 0 is values arriving, 1 connecting, 2 not connected, 3 no frame in time, 4 connected without
    // values.
    uint8_t status;
  } steps[] = {
      {"not connected", [](Consumer& c) { UpdateConnectionVariables(c.vmdb(), 0); }, 2},
      {"connecting", [](Consumer& c) { c.connection(0).state = kBindingConnecting; UpdateConnectionVariables(c.vmdb(), 0); }, 1},
      {"connected, no value yet", [](Consumer& c) { c.Connected(0); }, 4},
      {"a hello is no value", [](Consumer& c) { c.Apply(0, FrameBytes({Hello()})); }, 4},
      {"first value", [](Consumer& c) { c.Apply(0, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{1}))})); }, 0},
      {"production ended", [](Consumer& c) { c.Apply(0, FrameBytes({ProductionEnded()})); }, 4},
      {"values again", [](Consumer& c) { c.Apply(0, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{2}))})); }, 0},
      {"ended in the frame that also holds values",
       [](Consumer& c) { c.Apply(0, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{3})), ProductionEnded()})); }, 4},
      {"no frame in time", [](Consumer& c) { c.connection(0).state = kBindingError; UpdateConnectionVariables(c.vmdb(), 0); }, 3},
  };
  // The steps share one consumer and build on each other, so their order matters: the hello keeps
  // status 4 only because the step before it connected.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(consumer);
    EXPECT_EQ(BindingStatusByte(consumer.tables(), 0), step.status);
    // A BOOL shows whether the status is nonzero, not its lowest bit: 2 and 4 give 1 as well.
    EXPECT_EQ(consumer.Get<uint8_t>(kTypeBool, 1), step.status != 0);
    EXPECT_EQ(consumer.Get<uint8_t>(kTypeUsint, 2), step.status);
    EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 1), step.status);
    EXPECT_EQ(consumer.Get<float>(kTypeReal, 5), 1.5f);
    EXPECT_EQ(consumer.Get<uint8_t>(kTypeUsint, 5), step.status != 0 ? 0xF2 : 0xF0);
    EXPECT_EQ(consumer.Get<uint8_t>(kTypeBool, 4), step.status != 0);
    EXPECT_EQ(consumer.Get<uint32_t>(kTypeUdint, 6), step.status != 0 ? 1u : 0u);
  }
}

// Producers 1 and 2 form a pair delivering key 7 into DINT 1; each also
// shows the pair's status byte (DINT 2 and 3) and the error bits (UDINT 6
// for the first).
BindingSectionWriter Pair(uint16_t extra_flags = 0) {
  BindingSectionWriter binding;
  // 0x10 marks the first of the pair and 0x20 the second. Both bind key 7 to the same DINT 1,
  // which is what makes their stamps compete; the extra flags go to both.
  binding.Producer("127.0.0.1", 1, 0x10 | extra_flags).Bind(kTypeDint, 2, 2).Bind(kTypeUdint, 3, 6).Bind(kTypeDint, 1, 1, 7);
  binding.Producer("127.0.0.1", 2, 0x20 | extra_flags).Bind(kTypeDint, 2, 3).Bind(kTypeDint, 2, 7).Bind(kTypeDint, 1, 1, 7);
  return binding;
}

TEST(BindingValues, APairRefusesAnOlderStampThanTheOtherDelivered) {
  struct Arrival {
    uint32_t producer;
    uint32_t date;
    uint32_t time;
    int32_t value;
    // A refused value leaves the one before it, so this repeats the previous expectation, as in
    // {1, kDate, 4000, 2, 1}.
    int32_t expected;  // DINT 1 afterwards
  };
  struct Case {
    const char* what;
    uint16_t flags;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"newer stamps are taken from either",
       0,
       {{0, kDate, 1000, 1, 1}, {1, kDate, 2000, 2, 2}, {0, kDate, 3000, 3, 3}}},
      {"an older time is refused",
       0,
       {{0, kDate, 5000, 1, 1}, {1, kDate, 4000, 2, 1}, {1, kDate, 5000, 3, 3}}},
      {"the date counts before the time",
       0,
       {{1, kDate + 1, 10, 1, 1}, {0, kDate, 86000000, 2, 1}, {0, kDate + 1, 10, 3, 3}}},
      {"a producer is compared with the other only",
       0,
       {{0, kDate, 5000, 1, 1}, {0, kDate, 4000, 2, 2}}},
      {"flag 0x40: arrival order",
       0x40,
       {{0, kDate, 5000, 1, 1}, {1, kDate, 4000, 2, 2}, {0, kDate - 1, 0, 3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new consumer for each case, so that stamps delivered in one case don't decide the next.
    Consumer consumer(Pair(c.flags));
    ASSERT_TRUE(consumer.ok());
    consumer.Connected(0);
    consumer.Connected(1);
    for (const Arrival& a : c.arrivals) {
      // Only a strictly older stamp is refused: after 5000 from the first, the second's 4000 is
      // dropped but its 5000 is taken. The first value of a case is taken whatever its stamp, as
      // the other producer has delivered nothing yet.
      consumer.Apply(a.producer, FrameBytes({Value(7, kTypeDint, BigEndian(a.value), a.date, a.time)}));
      EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 1), a.expected) << "after value " << a.value;
    }
  }
}

TEST(BindingValues, APairSharesOneStatusByte) {
  Consumer consumer(Pair());
  ASSERT_TRUE(consumer.ok());
  UpdateConnectionVariables(consumer.vmdb(), 0);
  // The first producer's status is in the low four bits, the second's in the high four. Both start
  // unconnected (2), giving 0x22, and error bits 0 and 1 are both set, giving 3.
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 2), 0x22);
  EXPECT_EQ(consumer.Get<uint32_t>(kTypeUdint, 6), 3u);
  consumer.Connected(1, true);  // the second delivers values
  // DINT 2 is bound under the first producer, yet it follows a change of the second: updating one
  // connection refreshes the variables of both.
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 2), 0x02);
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 3), 0x02);
  EXPECT_EQ(consumer.Get<uint32_t>(kTypeUdint, 6), 1u);
  consumer.Connected(0);  // the first connected, no values yet
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 3), 0x04);
  // DINT 7 is a second variable bound to the same status on the same producer, and it is kept up
  // to date like DINT 3.
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 7), 0x04);
  consumer.Apply(0, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{1}))}));
  EXPECT_EQ(consumer.Get<int32_t>(kTypeDint, 2), 0);
  EXPECT_EQ(consumer.Get<uint32_t>(kTypeUdint, 6), 0u);
}

}  // namespace
}  // namespace velmora
