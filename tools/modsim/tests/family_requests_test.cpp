// The channel-group requests of modsim's modules: readings in the module's
// data format, counters, digital data by layout, settings acknowledged.
#include <gtest/gtest.h>

#include <sstream>

#include "simulator.h"

namespace velmora::modsim {
namespace {

// Drives a Simulator directly, with no serial line. Each test starts with a fresh one holding
// module 1 with checksums off, so requests and replies are plain text.
class FamilyRequestsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Control(R"({"op":"module","address":1,"name":"B08P"})"), R"({"ok":true})"); }
  std::string Control(const std::string& json) {
    std::istringstream in(json);
    vada::JsonObject command;
    EXPECT_TRUE(vada::JsonParseObject(in, command)) << json;
    return sim_.Control(command);
  }
  // The reply text (without CR) to one request.
  std::string Ask(const std::string& request) {
    // Joins the pieces and ignores their delays; a request met with silence gives an empty string.
    const std::vector<Output> out = sim_.Handle(request);
    std::string reply;
    for (const Output& piece : out) reply += piece.bytes;
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    return reply;
  }
  Simulator sim_{false};
};

TEST_F(FamilyRequestsTest, ReadingsFollowTheDataFormat) {
  ASSERT_EQ(Control(R"({"op":"values","address":1,"inputs":[1.25,-2.5],"maxima":[3],"minima":[-4],"cjc":25.5})"),
            R"({"ok":true})");
  EXPECT_EQ(Ask("#01"), ">+01.250-02.500");
  EXPECT_EQ(Ask("@01RH"), ">+03.000");
  EXPECT_EQ(Ask("@01RL"), ">-04.000");
  EXPECT_EQ(Ask("$013"), ">+025.50");
  EXPECT_EQ(Ask("@01CH0"), "!01");  // the maximum restarts from the reading
  EXPECT_EQ(Ask("@01RH"), ">+01.250");
  // The address in the body equals the old one, so the module stays in place and only type, cc and
  // ff are set.
  ASSERT_EQ(Ask("%0101000002"), "!01");  // data format 2: codes
  // Codes print as four hex digits each: 65535 is FFFF and 4660 is 1234.
  ASSERT_EQ(Control(R"({"op":"values","address":1,"inputs":[65535,4660]})"), R"({"ok":true})");
  EXPECT_EQ(Ask("#01"), ">FFFF1234");
}

TEST_F(FamilyRequestsTest, CountersAndDigitalData) {
  ASSERT_EQ(Control(R"({"op":"values","address":1,"counters":[5,298],"di":3,"do":128,"di_count":8})"),
            R"({"ok":true})");
  // 298 is 12A in hex, padded to five digits here and to eight in the next reply.
  EXPECT_EQ(Ask("#011"), "!010012A");
  EXPECT_EQ(Ask("@01REC1"), "!010000012A");
  EXPECT_EQ(Ask("$01C1"), "!01");
  EXPECT_EQ(Ask("#011"), "!0100000");
  // The outputs, 128, read as 80 and the inputs, 3, as 03. The plain "@01" reply shows the inputs
  // alone until the layout changes.
  EXPECT_EQ(Ask("@01DI"), "!018003");
  EXPECT_EQ(Ask("@01"), ">0003");
  ASSERT_EQ(Control(R"({"op":"values","address":1,"layout":"outputs_high","do_count":8,"shifted_io":true})"),
            R"({"ok":true})");
  EXPECT_EQ(Ask("@01"), ">8003");
  EXPECT_EQ(Ask("@01DI"), "!0108003");
  EXPECT_EQ(Ask("@0112"), ">");  // an output pattern
  // Hex 12 from the output request shows as decimal 18, and only counter 1 was cleared. Output
  // writes and counter clears do not add to the settings count.
  EXPECT_EQ(Control(R"({"op":"family","address":1})"), R"({"do":18,"counters":[5,0],"settings":0})");
  EXPECT_EQ(Control(R"({"op":"values","address":1,"layout":"sideways"})"),
            R"({"ok":false,"error":"layout is inputs or outputs_high"})");
}

TEST_F(FamilyRequestsTest, SettingsAreAcknowledged) {
  for (const char* request : {"$017C0R05", "@01HI+010.00C0HO1", "@01DLC0", "@01A2C1T0F", "@01SAT72C1.5", "~0150180",
                              "$0140", "~0151", "$0190310", "@01BB84", "~01C1", "$0182", "$019+004BC3"}) {
    EXPECT_EQ(Ask(request), "!01") << request;
  }
  EXPECT_EQ(Ask("#010+20.000"), ">");
  // The 13 requests of the loop and the one answered with ">" make 14.
  EXPECT_EQ(Control(R"({"op":"family","address":1})"), R"({"do":0,"counters":[],"settings":14})");
}

}  // namespace
}  // namespace velmora::modsim
