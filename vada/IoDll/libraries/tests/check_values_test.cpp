// The values the groups put into their requests and take from the replies,
// checked against hand-computed tables on modules of the real libraries.
#include <cmath>

#include "digital_commands.h"
#include "library_fixture.h"

namespace velmora::modules::testing {
namespace {

using namespace catalogue;

// The first request of the list that begins with `prefix`, or "".
std::string Find(const std::vector<std::string>& requests, const std::string& prefix) {
  // Returns the first match in request order, so a test gets the earliest write to a channel even
  // when more follow. The "" result makes a missing request fail as a plain text comparison.
  for (const std::string& request : requests) {
    // With a start position of 0, rfind can match only at the front, which makes this a prefix
    // test rather than a search.
    if (request.rfind(prefix, 0) == 0) return request;
  }
  return "";
}

class CheckValuesTest : public LibraryTest {
 protected:
  // Sets a REAL input, runs one exchange and one scan; the scan's requests.
  std::vector<std::string> AfterReal(const std::string& name, float value) {
    // The name must be a channel of the last Create. The exchange has to come between the
    // assignment and the scan, because it carries the variable's new value to the module that
    // builds the requests.
    Real(name) = value;
    module_->Exchange();
    return Scan();
  }
};

// The value times ten is truncated toward zero and sent as a two's complement byte: 1.5 gives 15 =
// 0F, -1.0 gives -10 = F6, -12.9 gives -129, limited to -128 = 80. The 0.7f row gives 06 because
// the float lies just below 0.7; a product rounded to float would be 7.0 and send 07.
TEST_F(CheckValuesTest, TemperaturesInTenthsTruncatedAndLimited) {
  ASSERT_TRUE(Create(brask01, {"Brask-01W", "0,On Call,200,1,1000", {{"Temp 0"}}}));
  Scan();  // the configuration scan
  const struct {
    float value;
    const char* request;
  } cases[] = {{1.5f, "@01A2C0T0F"},   {-1.0f, "@01A2C0TF6"}, {12.75f, "@01A2C0T7F"},
               {-12.9f, "@01A2C0T80"}, {-0.05f, "@01A2C0T00"}, {0.7f, "@01A2C0T06"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Joined(AfterReal("Temp 0", c.value)), std::string(c.request) + " #01") << c.value;
  }
  EXPECT_EQ(Joined(AfterReal("Temp 0", 0.7f)), "#01");  // unchanged: nothing sent
}

// Hundredths, truncated, as four hex digits behind a sign: 0.75 gives 75 = 004B, -0.25 gives -25 =
// FFE7, and 41.0 gives 4100, limited to 4096 = 1000. 0.01f is slightly below 0.01, so it truncates
// to zero, and zero goes out with a minus sign.
TEST_F(CheckValuesTest, ColdJunctionOffsetsInHundredths) {
  ASSERT_TRUE(Create(brask05P, {"Brask-05PW", "0,On Call,200,1,1000", {{"Set CJC 3"}, {"Set CJC 1"}}}));
  // The channels were named as 3 and then 1, yet their requests come in channel order. Both go out
  // here because the configuration scan sends them without a change.
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101000000 $019-0000C1 $019-0000C3 #01");
  const struct {
    float value;
    const char* request;
  } cases[] = {{0.75f, "$019+004BC3"}, {2.5f, "$019+00FAC3"}, {41.0f, "$019+1000C3"},
               {-0.25f, "$019-FFE7C3"}, {0.01f, "$019-0000C3"}, {-1.0f, "$019-FF9CC3"}};
  for (const auto& c : cases) {
    // Only channel 3 is expected: channel 1 keeps its value through the loop and sends nothing.
    EXPECT_EQ(Joined(AfterReal("Set CJC 3", c.value)), std::string(c.request) + " #01") << c.value;
  }
  // Both channels now differ from what was last sent, so one exchange produces two requests in the
  // next scan, again in channel order.
  Real("Set CJC 1") = 2.5f;
  Real("Set CJC 3") = 0.75f;
  module_->Exchange();
  EXPECT_EQ(Joined(Scan()), "$019+00FAC1 $019+004BC3 #01");
}

TEST_F(CheckValuesTest, AnalogOutputTextsAndLimits) {
  struct Case {
    const LibraryDescriptor* library;
    const char* model;
    const char* format;
    const char* items;  // of AO 0
    float value;        // REAL in formats 0 and 1, DINT in format 2
    const char* request;
  };
  // The first item picks the output range, which sets the limits: 31 holds 25.0 to 20.000 and 2.0
  // to 04.000, and NAN goes to the lower limit. In format 2 the limits are codes: 70000 becomes
  // FFFF under 30, while 33 is signed, so -40000 becomes 8000 and 40000 becomes 7FFF. brask07
  // sends no sign and stops at 0FFF.
  const Case cases[] = {
      {&brask08, "Brask-08PW", "0", "31,0,0,0", 25.0f, "#010+20.000"},
      {&brask08, "Brask-08PW", "0", "31,0,0,0", 2.0f, "#010+04.000"},
      {&brask08, "Brask-08PW", "0", "31,0,0,0", NAN, "#010+04.000"},
      {&brask08, "Brask-08PW", "1", "30,0,0,0", 50.0f, "#010+050.00"},
      {&brask08, "Brask-08PW", "1", "33,0,0,0", -150.0f, "#010-100.00"},
      {&brask08, "Brask-08PW", "2", "30,0,0,0", 70000, "#010FFFF"},
      {&brask08, "Brask-08PW", "2", "33,0,0,0", -1, "#010FFFF"},
      {&brask08, "Brask-08PW", "2", "33,0,0,0", -40000, "#0108000"},
      {&brask08, "Brask-08PW", "2", "33,0,0,0", 40000, "#0107FFF"},
      {&brask07, "Brask-07W", "0", "0,0,0,0", 4.0f, "#01004.000"},
      {&brask07, "Brask-07W", "2", "0,0,0,0", 5000, "#010FFF"},
      {&brask09, "Brask-09UW", "0", "1,0,0,0", 3.0f, "#010+04.000"},
  };
  for (const Case& c : cases) {
    // Format 2 binds the output to a DINT, so the channel type and the variable written below must
    // both follow this flag. The NAN row is in format 0 and so never reaches the integer cast.
    const bool code = std::string(c.format) == "2";
    ASSERT_TRUE(Create(*c.library, {c.model, std::string(c.format) + ",Periodic,100,100,200,1,1000",
                                    {{"AO 0", code ? kTypeDint : kTypeReal, c.items}}}));
    if (code) {
      Dint("AO 0") = static_cast<int32_t>(c.value);
    } else {
      Real("AO 0") = c.value;
    }
    // The value is set before the module's first scan, so the configuration scan already carries
    // it. The prefix "#010" is address 01 and output 0.
    module_->Exchange();
    EXPECT_EQ(Find(Scan(), "#010"), c.request) << c.model << " " << c.format << " " << c.items << " " << c.value;
  }
  // tolm06: one output, no channel digit, the row from the setting byte.
  ASSERT_TRUE(Create(tolm06, {"Tolm-06", "0,30,0,Periodic,100,100,200,1", {{"AO 0"}}}));
  // The whole scan is compared here: without a channel digit the request is "#01" followed
  // directly by "05.000".
  EXPECT_EQ(Joined(AfterReal("AO 0", 5.0f)), "~011 ~013000 $01M $012 %0101000000 #0105.000");
}

TEST_F(CheckValuesTest, PresetsAndTheChannelMask) {
  // brask08 format 2, row 0: the preset 10.000 becomes the code 7FFF; a
  // bipolar row maps onto its signed codes (0.0 is the code 0).
  ASSERT_TRUE(Create(brask08, {"Brask-08PW",
                               "2,On Call,200,1,1000",
                               {{"AO 0", kTypeDint, "30,1,0,0,10.000,5"}, {"AO 1", kTypeDint, "33,2,0,0,0.0,-10"}}}));
  // The last item of each channel follows the presets: 5 becomes 3FFF, half of 7FFF truncated, and
  // -10 becomes 8000, the lowest signed code. "$0190301" is output 0 with its items 30 and 1. The
  // closing pair writes the variables, still zero.
  EXPECT_EQ(Joined(Scan()),
            "~011 ~013000 $01M $012 %0101000002 ~0150000 #0107FFF #0110000 $0140 $0141 #0103FFF #0118000 ~0150 "
            "~0151 $0190301 $0191332 @01DI @01DO00 #01 #0100000 #0110000");
  ASSERT_TRUE(Create(brask09, {"Brask-09UW",
                               "0,On Call,200,1,1000",
                               {{"AO 2", kTypeReal, "0,0,0,0,R,1"}, {"AO 7", kTypeReal, "0,0,0,0,r,2"}}}));
  // The fifth item puts an output into the mask when it is R in either case: outputs 2 and 7 give
  // 04 + 80 = 84. The sixth item goes out behind the channel digit, as in "#0121" and "#0172".
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101000000 #0121 #0172 ~0152 ~0157 $019200 $019700 @01BB84 "
                            "#012+00.000 #017+00.000");
  ASSERT_TRUE(Create(brask09, {"Brask-09UW", "0,On Call,200,1,1000", {{"AO 0", kTypeReal, "0,0,0,0,1,2"}}}));
  // A fifth item of 1 sets no bit, but the mask request is still sent.
  EXPECT_EQ(Find(Scan(), "@01BB"), "@01BB00");
}

TEST_F(CheckValuesTest, DigitalOutputPatterns) {
  ASSERT_TRUE(Create(tolmDO, {"Tolm-10D", "On Call,200,1", {{"DO 12", kTypeBool, "1,0"}}}));
  Bool("DO 12") = 1;
  module_->Exchange();
  // Output 12 is bit 12, hence 1000. The items "1,0" give the pattern before "~015P" and the one
  // before "~015S"; the last request is the live output.
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M @011000 ~015P @010000 ~015S @011000");
  ASSERT_TRUE(Create(tolmDO, {"Tolm-24D", "On Call,200,1", {{"DO 6", kTypeBool}}}));
  Bool("DO 6") = 1;
  module_->Exchange();
  // Output 6 is bit 6 = 40; this model's pattern has two hex digits where the one above has four.
  EXPECT_EQ(Scan().back(), "@0140");
  // A preset item above 1 sets only its own output.
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,On Call,200,1,1000", {{"DO 0", kTypeBool, "11,0"}}}));
  // The item 11 yields 01, the bit of output 0, and the item 0 yields 00.
  EXPECT_EQ(Find(Scan(), "~015"), "~0150100");
}

TEST_F(CheckValuesTest, CounterNumbersTakeTwoDigitsOnlyAtThirtyTwoInputs) {
  ASSERT_TRUE(Create(braskDI, {"Brask-11W", "On Call,200,1,1000", {{"DI Counter 20", kTypeUdint}, {"DI Reset 20", kTypeBool}}}));
  Bool("DI Reset 20") = 1;
  module_->Exchange();
  // Counter 20 is 14 in hex. The reset was already true at the first exchange, so its clear
  // "$01C14" goes out, ahead of the read "#0114".
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $01C14 #0114 @01");
  ASSERT_TRUE(Create(braskDIO, {"Brask-13W", "On Call,200,1", {{"DI Counter 10", kTypeUdint}}}));
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M @010000 ~015P @010000 ~015S #01A @01 @010000");
  // Index 7 counts from zero through the seven configuration requests to "#01A". After "!01" the
  // count 0012A is read as hex, giving 298.
  EXPECT_EQ(Reply(7, "!010012A"), kResultOk);  // "#01A": five characters of count after the first three
  module_->Exchange();
  EXPECT_EQ(Udint("DI Counter 10"), 0x12Au);
}

TEST_F(CheckValuesTest, DigitalDataSplitsInputsAndOutputs) {
  ReadDigitalDataCommand read(1, 0);
  uint32_t high = 0;
  uint32_t low = 0;
  // The command keeps these pointers and fills them while parsing, so both variables must outlive
  // it. The first 8 bits of the reply go to the first pointer.
  read.Set(&high, 8, &low, 8);
  char reply[16] = ">12AB\r";
  EXPECT_EQ(read.ParseReply(reply, sizeof reply), kResultOk);
  EXPECT_EQ(high, 0x12u);
  EXPECT_EQ(low, 0xABu);
}

// The text keeps five digits, so larger values lose a decimal: 1.5 is sent as 1.5000, and 250 is
// held at 99.990. Repeating 250 sends nothing, as the value has not changed.
TEST_F(CheckValuesTest, DisplayValueKeptToTheDisplay) {
  ASSERT_TRUE(Create(tolm02D, {"Tolm-02D", "0,30,2,On Call,200,1", {{"LED Host Control"}}}));
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101300000 $0182 $019+0.0000 #01");
  EXPECT_EQ(Joined(AfterReal("LED Host Control", 1.5f)), "$019+1.5000 #01");
  EXPECT_EQ(Joined(AfterReal("LED Host Control", 250.0f)), "$019+99.990 #01");
  EXPECT_EQ(Joined(AfterReal("LED Host Control", 250.0f)), "#01");
}

TEST_F(CheckValuesTest, InputReadingsByDataFormat) {
  ASSERT_TRUE(Create(tolm04, {"Tolm-04", "2,30,On Call,200,1", {{"AI 0", kTypeUdint}, {"AI 1", kTypeInt}}}));
  const std::vector<std::string> scan = Scan();
  // Fatal on failure, because the reply below is handed to the last request and must meet the
  // input read.
  ASSERT_EQ(scan.back(), "#01");
  // Format 2 takes four hex digits for each input. The same FFFF reads as 65535 in a UDINT and as
  // -1 in an INT.
  EXPECT_EQ(Reply(scan.size() - 1, ">FFFFFFFF"), kResultOk);
  module_->Exchange();
  EXPECT_EQ(Udint("AI 0"), 65535u);
  EXPECT_EQ(Int("AI 1"), -1);
  ASSERT_TRUE(Create(brask04, {"Brask-04W", "0,30,On Call,200,1,1000", {{"AI 0"}}}));
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101300000 #01");
  // Index 5 is the "#01" at the end of the scan. Two values are accepted although the module has
  // eight inputs.
  EXPECT_EQ(Reply(5, ">+05.123-01.500"), kResultOk);
  module_->Exchange();
  EXPECT_FLOAT_EQ(Real("AI 0"), 5.123f);
}

}  // namespace
}  // namespace velmora::modules::testing
