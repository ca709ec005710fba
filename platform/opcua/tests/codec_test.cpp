/*
 * Checks the binary encoder and decoder against each other, and the decoder alone against
 * malformed bytes. Valid values are encoded, decoded again from the encoder's own bytes and
 * compared, while bad input is written by hand and must end in a DecodeError. The last two tests
 * leave the wire format for a variant's number conversions and the parsing of date text. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "concat.h"
#include "opcua/ua_binary.h"

namespace velmora::ua {
namespace {

UaVariant RoundTrip(const UaVariant& v) {
  Encoder e;
  e.variant(v);
  DecodeLimits limits;
  Decoder d(e.bytes(), limits);
  UaVariant back = d.variant();
  // Both sides must agree on the length too: a decoder that stopped early could still return an
  // equal value.
  EXPECT_EQ(d.remaining(), 0u);
  return back;
}

TEST(UaCodec, VariantsOfEveryBuiltInTypeRoundTrip) {
  std::vector<UaVariant> values(16);
  values[0].setBool(true);
  values[1].setSByte(-128);
  values[2].setByte(255);
  values[3].setInt16(-32768);
  values[4].setUInt16(65535);
  values[5].setInt32(INT32_MIN);
  values[6].setUInt32(UINT32_MAX);
  values[7].setInt64(INT64_MIN);
  values[8].setUInt64(UINT64_MAX);
  values[9].setFloat(-0.5f);
  values[10].setDouble(1e300);
  values[11].setString("grüße");
  values[12].setDateTime(UaDateTime::fromUnixSeconds(0));
  values[13].setNodeId(UaNodeId("a string id", 3));
  values[14].setLocalizedText({"en", "text"});
  values[15].setStringArray({"a", "", "c"});
  for (const auto& v : values) EXPECT_EQ(RoundTrip(v), v) << static_cast<int>(v.type());
}

TEST(UaCodec, NodeIdsUseTheirShortestForm) {
  struct Case {
    UaNodeId id;
    // The expected bytes: 85 fits the two-byte form, 2253 needs a 16-bit id and takes four. 70000
    // exceeds 16 bits and namespace 300 exceeds one byte, so both take 1 + 2 + 4 = 7. Text adds a
    // length: 1 + 2 + 4 + 4 = 11 for "Demo".
    size_t size;
  } cases[] = {{UaNodeId(85), 2}, {UaNodeId(2253), 4}, {UaNodeId(70000, 2), 7}, {UaNodeId(5, 300), 7},
               {UaNodeId("Demo", 2), 11}, {UaNodeId::Opaque("xy", 1), 9}};
  for (const auto& c : cases) {
    Encoder e;
    e.nodeId(c.id);
    EXPECT_EQ(e.size(), c.size) << c.id.toString();
    DecodeLimits limits;
    Decoder d(e.bytes(), limits);
    EXPECT_EQ(d.nodeId(), c.id);
  }
}

// Lengths that lie, overrun the message or break a limit are refused
// before anything is allocated for them.
TEST(UaCodec, LyingLengthsThrow) {
  // The low limits allow a message that is complete and still refused: all 1000 characters of the
  // second case are present, so only the limit of 100 can stop it.
  DecodeLimits limits;
  limits.maxStringLength = 100;
  limits.maxArrayLength = 1000;
  struct Case {
    const char* what;
    std::string bytes;
    StatusCode status;
  } cases[] = {
      {"string longer than the message", std::string("\x0C\x10\x00\x00\x00" "abc", 8), kBadDecodingError},
      {"string over the limit", testing_support::Concat(std::string("\x0C\xE8\x03\x00\x00", 5), std::string(1000, 'x')),
       kBadEncodingLimitsExceeded},
      {"negative length", std::string("\x0C\xFE\xFF\xFF\xFF", 5), kBadDecodingError},
      {"array over the limit", std::string("\x87\x00\x00\x10\x00", 5), kBadEncodingLimitsExceeded},
      {"array longer than the message", std::string("\x87\x64\x00\x00\x00", 5), kBadDecodingError},
      {"unknown variant type", std::string("\x3F", 1), kBadDecodingError},
      {"truncated scalar", std::string("\x06\x01\x02", 3), kBadDecodingError},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes, limits);
    try {
      d.variant();
      ADD_FAILURE() << c.what << ": decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.status(), c.status) << c.what;
    }
  }
}

TEST(UaCodec, NestedVariantsStopAtTheDepthLimit) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += '\x18';  // variant in variant ...
  // An empty variant ends the nesting, so the input does not simply run out.
  bytes += '\x00';
  DecodeLimits limits;
  Decoder d(bytes, limits);
  EXPECT_THROW(d.variant(), DecodeError);
}

TEST(UaCodec, NumberConversionsFollowTheRanges) {
  UaVariant v;
  v.setSByte(-1);
  int32_t i;
  uint32_t u;
  EXPECT_EQ(v.toInt32(&i), kGood);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(v.toUInt32(&u), kBadTypeMismatch);
  v.setByte(200);
  EXPECT_EQ(v.toUInt32(&u), kGood);
  EXPECT_EQ(u, 200u);
  // Too large a number and text that looks like a number are refused with the same status as a
  // negative one.
  v.setUInt64(UINT64_MAX);
  EXPECT_EQ(v.toInt32(&i), kBadTypeMismatch);
  v.setString("1");
  EXPECT_EQ(v.toInt32(&i), kBadTypeMismatch);
}

TEST(UaDateTimeText, ParsesTheBuildDateForm) {
  UaDateTime t;
  ASSERT_EQ(OpcUa_DateTime_GetDateTimeFromString("2026-12-17T14:05:09Z", &t), kGood);
  EXPECT_EQ(t.toString(), "2026-12-17T14:05:09.000Z");
  EXPECT_EQ(t, UaDateTime::fromUnixSeconds(1797516309));
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-12-17 14:05:09", "2026-12-17T14:05:09Zx", "x"})
    EXPECT_EQ(OpcUa_DateTime_GetDateTimeFromString(bad, &t), kBadInvalidArgument) << bad;
}

}  // namespace
}  // namespace velmora::ua
