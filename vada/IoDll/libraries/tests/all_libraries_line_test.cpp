// One row per library: a module of the library, made by the serial driver's
// registry of VADA/IoDll/, scanned over a pty line against modsim. Each row
// gives the module's channels, what modsim's module holds, the requests of
// the first scan (configuration and cycle) and of a second scan after the
// application changed its outputs, and the variable values the replies give.
// Expectations are written by hand from the modules' request catalogue.
// Replies wait up to 5 s: a loaded machine must not turn a slow reply into a
// repeated request.
#include "library_fixture.h"
#include "modsim_process.h"

namespace velmora::modules::testing {
namespace {

using Values = std::vector<std::pair<std::string, double>>;

// One row drives one run of AgainstModsim, which uses the fields roughly from top to bottom: it
// sets up modsim's module, creates ours, scans and checks, applies the changes, then scans and
// checks again. The two scan strings are compared whole, so an extra, missing or reordered request
// fails the row.
struct LineRow {
  // Looked up with FindLibrary and also used as the test's name suffix, so it must match a library
  // name exactly and be unique among the rows.
  const char* library;
  ModuleSetup module;
  const char* id;          // what modsim's module reports
  // Pasted as raw JSON behind the address. The test puts the separating comma in front, so the
  // text starts with a member and is empty when modsim needs no values.
  const char* sim_values;  // members of modsim's "values" op
  const char* first_scan;
  Values readings;         // after the first scan
  // Variables not listed keep what they had. An output that no row entry has set yet goes out as
  // zero in the first scan, as in brask07, where AO 1 is first sent as 00.000 and then as 07.500.
  Values changes;          // the application's outputs before the second scan
  // Configuration is not repeated here. What remains is the cyclic requests plus those a change
  // caused: brask04 has no changes and sends just #01, while setting Clear Max 0 in brask02 puts
  // one @01CH0 in front.
  const char* second_scan;
  // Lists only what the second scan should have altered. In brask02 the maximum of 9.5 falls back
  // to the present input of 1.5 once it is cleared. An empty list checks nothing.
  Values after;            // after the second scan
};

constexpr uint16_t kBool = kTypeBool;
constexpr uint16_t kReal = kTypeReal;
constexpr uint16_t kUdint = kTypeUdint;
constexpr uint16_t kDint = kTypeDint;
constexpr uint16_t kInt = kTypeInt;

// The opening requests of the analog and mixed modules. The argument is the six digits that end
// the %0101 request: the middle pair is 06 in each row, matching the cc of 6 given to modsim, and
// the outer pairs vary with the model and its parameters, as in 310602 for "2,31". The macro ends
// in a blank because the row's own requests are joined on as adjacent string literals.
#define SYS5(tt_cc_ff) "~011 ~013000 $01M $012 %0101" tt_cc_ff " "
// The shorter opening of the purely digital modules, which send neither $012 nor %0101.
#define SYS3 "~011 ~013000 $01M "

const LineRow kRows[] = {
    {"brask01",
     {"Brask-01W",
      "0,On Call,5000,1,1000",
      {{"AI 0", kReal, "72,1.5,2.5,3.5,H,+010.00,1,D"},
       {"AI 1", kReal, "05,D,D"},
       {"Temp 1"},
       {"Clear High 1", kBool},
       {"DO 0", kBool, "1,0"},
       {"DO 7", kBool, "0,1,E"}}},
     "B01",
     R"("inputs":[1.25,-2.5])",
     SYS5("000600") "$017C0R72 @01HI+010.00C0HO1 @01DLC0 $017C1R05 @01A2C1T00 @01DHC1 @01DLC1 @01SAT72C1.5 "
                    "@01SBT72C2.5 @01SCT72C3.5 ~0150180 @01DO00 #01 @01DI",
     {{"AI 0", 1.25}, {"AI 1", -2.5}},
     {{"Temp 1", 1.5}, {"Clear High 1", 1}, {"DO 0", 1}},
     "@01A2C1T0F @01CHC1 #01 @01DI @01DO01",
     {}},
    {"brask02",
     {"Brask-02W", "0,31,On Call,5000,1,1000", {{"AI 0"}, {"Max 0"}, {"Min 1"}, {"Clear Max 0", kBool}}},
     "B02",
     R"("inputs":[1.5,2,3,4],"maxima":[9.5,0,0,0],"minima":[0,-7.25,0,0])",
     SYS5("310600") "@01RH @01RL #01",
     {{"AI 0", 1.5}, {"Max 0", 9.5}, {"Min 1", -7.25}},
     {{"Clear Max 0", 1}},
     "@01CH0 @01RH @01RL #01",
     {{"Max 0", 1.5}}},
    {"brask03",
     {"Brask-03W", "0,On Call,5000,1,1000", {{"AI 2", kReal, "0A"}, {"Temp 2"}}},
     "B03",
     R"("inputs":[0,0,-3.5])",
     SYS5("300600") "$017C2R0A @01A2C2T00 #01",
     {{"AI 2", -3.5}},
     {{"Temp 2", -1}},
     "@01A2C2TF6 #01",
     {}},
    {"brask04",
     {"Brask-04RCW", "0,31,On Call,5000,1,1000", {{"AI 6"}}},
     "B04RC",
     R"("inputs":[0,0,0,0,0,0,12.5,0])",
     SYS5("310600") "#01",
     {{"AI 6", 12.5}},
     {},
     "#01",
     {}},
    {"brask05",
     {"Brask-05W", "0,31,On Call,5000,1,1000", {{"AI 0"}, {"Min 0"}, {"CJC"}, {"Set CJC 2"}, {"Enable CJC", kBool}}},
     "B05",
     R"("inputs":[2.25],"minima":[-1.5],"cjc":24.75)",
     SYS5("310600") "$019-0000C2 ~01C0 $013 @01RL #01",
     {{"AI 0", 2.25}, {"Min 0", -1.5}, {"CJC", 24.75}},
     {{"Enable CJC", 1}, {"Set CJC 2", 0.75}},
     "$019+004BC2 $013 ~01C1 @01RL #01",
     {}},
    {"brask05P",
     {"Brask-05ZW", "0,On Call,5000,1,1000", {{"AI 9", kReal, "30"}, {"Max 9"}, {"Clear Min 9", kBool}}},
     "B05Z",
     R"("inputs":[0,0,0,0,0,0,0,0,0,4.5],"maxima":[0,0,0,0,0,0,0,0,0,8])",
     SYS5("300600") "$017C9R30 @01RH #01",
     {{"AI 9", 4.5}, {"Max 9", 8}},
     {{"Clear Min 9", 1}},
     "@01CL9 @01RH #01",
     {}},
    {"brask05R",
     {"Brask-05RW", "0,31,On Call,5000,1,1000", {{"CJC"}, {"Enable CJC", kBool}, {"AI 1"}, {"Max 1"}}},
     "B05R",
     R"("inputs":[0,6.5],"maxima":[0,7.5],"cjc":21.5)",
     SYS5("310600") "~01C0 $013 @01RH #01",
     {{"AI 1", 6.5}, {"Max 1", 7.5}, {"CJC", 21.5}},
     {{"Enable CJC", 1}},
     "$013 ~01C1 @01RH #01",
     {}},
    {"brask06",
     {"Brask-06RW",
      "0,On Call,5000,1,1000",
      {{"AI 0", kReal, "0F"}, {"Set CJC 0"}, {"Temp 0"}, {"CJC"}, {"Enable CJC", kBool}}},
     "B06R",
     R"("inputs":[3.125],"cjc":-5.5)",
     SYS5("300600") "$017C0R0F $019-0000C0 @01A2C0T00 ~01C0 $013 #01",
     {{"AI 0", 3.125}, {"CJC", -5.5}},
     {{"Set CJC 0", 2.5}, {"Temp 0", 12.75}},
     "$019+00FAC0 @01A2C0T7F $013 #01",
     {}},
    {"brask07",
     {"Brask-07W", "0,On Call,5000,1,1000", {{"AO 0", kReal, "1,0,x,x,+05.000,4.5"}, {"AO 1", kReal, "2,1"}}},
     "B07",
     "",
     SYS5("300600") "#010+05.000 $0140 #0104.5 ~0150 $019010 $019121 #01004.000 #01100.000",
     {},
     {{"AO 1", 7.5}},
     "#01004.000 #01107.500",
     {}},
    {"brask08",
     {"Brask-08PW",
      "0,On Call,5000,1,1000",
      {{"DI 1", kBool},
       {"DI Counter 1", kUdint},
       {"DI Reset 1", kBool},
       {"DO 0", kBool, "1,0,E"},
       {"DO 1", kBool, "0,1,E"},
       {"AI 0", kReal, "05,M,+010.00,1,D"},
       {"Clear Low 0", kBool},
       {"AO 1", kReal, "30,0,0,0,+010.00,+000.00"}}},
     "B08P",
     R"("counters":[0,70000],"di":2,"do":3,"inputs":[5.5])",
     SYS5("300600") "~0150102 $017C0R05 @01HI+010.00C0MO1 @01DLC0 #011+010.00 $0141 #011+000.00 ~0151 $0191300 "
                    "@01REC1 @01DI @01DI #01 #011+00.000",
     {{"DI 1", 1}, {"DI Counter 1", 70000}, {"DO 0", 1}, {"DO 1", 1}, {"AI 0", 5.5}},
     {{"DI Reset 1", 1}, {"Clear Low 0", 1}, {"AO 1", 25}},
     "@01CEC1 @01REC1 @01DI @01DI @01CLC0 #01 #011+20.000",
     {{"DI Counter 1", 0}}},
    {"brask09",
     {"Brask-09UW", "0,On Call,5000,1,1000", {{"AO 2", kReal, "5,1,0,0,R,+002.50"}, {"AO 7", kReal, "0,0,0,0,+001.00"}}},
     "B09U",
     "",
     SYS5("300600") "#017+001.00 $0147 #012+002.50 ~0152 $019251 $019700 @01BB04 #012+00.000 #017+00.000",
     {},
     {{"AO 2", -9}},
     "#012-05.000 #017+00.000",
     {}},
    {"braskDI",
     {"Brask-17W-A5", "On Call,5000,1,1000", {{"DI 0", kBool}, {"DI 15", kBool}, {"DI Counter 3", kUdint}, {"DI Reset 3", kBool}}},
     "B17A5",
     R"("di":32769,"di_count":16,"counters":[0,0,0,1234])",
     SYS3 "#013 @01",
     {{"DI 0", 1}, {"DI 15", 1}, {"DI Counter 3", 1234}},
     {{"DI Reset 3", 1}},
     "$01C3 #013 @01",
     {{"DI Counter 3", 0}}},
    {"braskDIO",
     {"Brask-18W", "On Call,5000,1", {{"DI 7", kBool}, {"DO 0", kBool, "1,0"}, {"DO 7", kBool, "0,1"}}},
     "B18",
     R"("di":128,"di_count":8)",
     SYS3 "@0101 ~015P @0180 ~015S @01 @0100",
     {{"DI 7", 1}},
     {{"DO 7", 1}},
     "@01 @0180",
     {}},
    {"braskDO",
     {"Brask-12PW", "On Call,5000,1", {{"DO 31", kBool, "1,1"}, {"DO 0", kBool}}},
     "B12",
     "",
     SYS3 "@0180000000 ~015P @0180000000 ~015S @0100000000",
     {},
     {{"DO 0", 1}, {"DO 31", 1}},
     "@0180000001",
     {}},
    {"tolm01",
     {"Tolm-01", "0,On Call,5000,1", {{"AI 5", kReal, "77,1,2,3,D,D"}, {"DO 3", kBool, "1,1"}, {"Clear Low 5", kBool}}},
     "T01",
     R"("inputs":[0,0,0,0,0,-0.125])",
     SYS5("000600") "$017C5R77 @01DHC5 @01DLC5 @01SAT77C1 @01SBT77C2 @01SCT77C3 ~0150808 @01DO00 #01",
     {{"AI 5", -0.125}},
     {{"DO 3", 1}, {"Clear Low 5", 1}},
     "@01CLC5 #01 @01DO08",
     {}},
    {"tolm02D",
     {"Tolm-02D", "0,31,2,On Call,5000,1", {{"AI 0"}, {"LED Host Control"}}},
     "T02",
     R"("inputs":[-1.5])",
     SYS5("310600") "$0182 $019+0.0000 #01",
     {{"AI 0", -1.5}},
     {{"LED Host Control", 1.5}},
     "$019+1.5000 #01",
     {}},
    {"tolm03",
     {"Tolm-03P", "0,On Call,5000,1", {{"AI 0", kReal, "08"}, {"AI 5", kReal, "09,xx"}}},
     "T03P",
     R"("inputs":[1,0,0,0,0,2])",
     SYS5("300600") "$017C0R08 $017C5R09 #01",
     {{"AI 0", 1}, {"AI 5", 2}},
     {},
     "#01",
     {}},
    {"tolm04",
     {"Tolm-04R-A5", "2,31,On Call,5000,1", {{"AI 0", kUdint}, {"AI 1", kInt}}},
     "T04A5",
     R"("inputs":[65535,65535])",
     SYS5("310602") "#01",
     {{"AI 0", 65535}, {"AI 1", -1}},
     {},
     "#01",
     {}},
    {"tolm04R",
     {"Tolm-04R", "0,On Call,5000,1", {{"AI 3", kReal, "0C"}}},
     "T04R",
     R"("inputs":[0,0,0,7.75])",
     SYS5("000600") "$017C3R0C #01",
     {{"AI 3", 7.75}},
     {},
     "#01",
     {}},
    // Codes: twenty REAL fields would not fit the 128 bytes of a reply.
    {"tolm04Z",
     {"Tolm-04Z", "2,A,On Call,5000,1", {{"AI 15", kReal, "07"}, {"AI 19", kUdint, "07"}}},
     "T04Z",
     R"("inputs":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,4660])",
     SYS5("000602") "$017CFR07 #01",
     {{"AI 15", 1}, {"AI 19", 4660}},
     {},
     "#01",
     {}},
    {"tolm05",
     {"Tolm-05R", "0,31,On Call,5000,1,E", {{"CJC"}, {"Set CJC"}, {"AI 0"}}},
     "T05R",
     R"("inputs":[1],"cjc":30.25)",
     SYS5("310600") "$019-0000 $013 #01",
     {{"CJC", 30.25}, {"AI 0", 1}},
     {{"Set CJC", 0.5}},
     "$019+0032 $013 #01",
     {}},
    {"tolm05P",
     {"Tolm-05P", "0,31,On Call,5000,1", {{"AI 7"}, {"Set CJC 7"}, {"Enable CJC", kBool}, {"CJC"}}},
     "T05P",
     R"("inputs":[0,0,0,0,0,0,0,0.5],"cjc":19.5)",
     SYS5("310600") "$019-0000C7 ~01C0 $013 #01",
     {{"AI 7", 0.5}, {"CJC", 19.5}},
     {{"Set CJC 7", -1}},
     "$019-FF9CC7 $013 #01",
     {}},
    {"tolm05Z",
     {"Tolm-05Z", "0,On Call,5000,1", {{"AI 4", kReal, "x,0B"}, {"Set CJC 4"}, {"Enable CJC", kBool}}},
     "T05Z",
     R"("inputs":[0,0,0,0,-8])",
     SYS5("300600") "$017C4R0B $019-0000C4 ~01C0 #01",
     {{"AI 4", -8}},
     {{"Enable CJC", 1}, {"Set CJC 4", 0.75}},
     "$019+004BC4 ~01C1 #01",
     {}},
    {"tolm06",
     {"Tolm-06P", "0,32,0,On Call,5000,1", {{"AO 0", kReal, "x,x,+05.000,02.000"}}},
     "T06P",
     R"("single_output":true)",
     SYS5("300600") "#01+05.000 $014 #0102.000 ~015 #0100.000",
     {},
     {{"AO 0", 12}},
     "#0110.000",
     {}},
    {"tolm07",
     {"Tolm-07", "0,On Call,5000,1", {{"AO 0", kReal, "2,1,x,x,+003.00,+001.00"}, {"AO 1", kReal, "0,0"}}},
     "T07",
     "",
     SYS5("300600") "$019021 #010+003.00 $0140 #010+001.00 ~0150 $019100 #01000.000 #01100.000",
     {},
     {{"AO 1", 4.25}},
     "#01000.000 #01104.250",
     {}},
    {"tolm08",
     {"Tolm-08", "1,31,A,On Call,5000,1", {{"AO 3", kReal, "x,x,+050.00"}}},
     "T08",
     "",
     SYS5("310629") "#013+050.00 $0143 #013+000.00",
     {},
     {{"AO 3", 150}},
     "#013+100.00",
     {}},
    {"tolm08R",
     {"Tolm-08R", "2,33,0,On Call,5000,1", {{"DI 4", kBool}, {"DI Counter 0", kUdint}, {"AO 0", kDint, "x,x,5.0"}}},
     "T08R",
     R"("shifted_io":true,"di":16,"counters":[123456])",
     SYS5("330602") "#0103FFF $0140 @01REC0 @01DI #0100000",
     {{"DI 4", 1}, {"DI Counter 0", 123456}},
     {{"AO 0", -1}},
     "@01REC0 @01DI #010FFFF",
     {}},
    {"tolmDI",
     {"Tolm-16D", "On Call,5000,1", {{"DI 2", kBool}, {"DI Counter 2", kUdint}}},
     "T16D",
     R"("di":4,"counters":[0,0,77])",
     SYS3 "#012 @01",
     {{"DI 2", 1}, {"DI Counter 2", 77}},
     {},
     "#012 @01",
     {}},
    {"tolmDIO",
     {"Tolm-22D", "On Call,5000,1", {{"DI 0", kBool}, {"DO 2", kBool, "1,0"}}},
     "T22D",
     R"("di":1)",
     SYS3 "@014 ~015P @010 ~015S @01 @010",
     {{"DI 0", 1}},
     {{"DO 2", 1}},
     "@01 @014",
     {}},
    {"tolmDO",
     {"Tolm-21D", "On Call,5000,1", {{"DO 11", kBool, "0,1"}}},
     "T21D",
     "",
     SYS3 "@01000 ~015P @01800 ~015S @01000",
     {},
     {{"DO 11", 1}},
     "@01800",
     {}},
};

// The number equals the count of names in VELMORA_MODULE_LIBRARIES. A library added there needs a
// row here and a higher number.
static_assert(std::size(kRows) == 30, "one row per library");

// One test per row, so that one library's failure hides none of the others.
class AllLibrariesLineTest : public LibraryTest, public ::testing::WithParamInterface<LineRow> {
 protected:
  // The simulator and the line are checked here because a failed ASSERT in SetUp makes googletest
  // skip the test body, so no scan runs against a dead line.
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(sim_.ready());
    ASSERT_TRUE(master_.opened());
  }
  // modsim's log since the last call, joined by blanks.
  std::string TakeLog() {
    // The log is read first and cleared afterwards, so the next call returns only newer requests.
    // Clearing first would lose them.
    const std::string log = sim_.Send(R"({"op":"log"})");
    EXPECT_EQ(sim_.Send(R"({"op":"clear_log"})"), R"({"ok":true})");
    std::string joined;
    // A small scan in place of a JSON parser: it takes the quoted strings between the first [ and
    // the first ], so ["~011","$01M"] becomes ~011 $01M. It relies on requests that contain
    // neither a quote nor a closing bracket. Without a [ the result is empty.
    size_t at = log.find('[');
    const size_t end = log.find(']');
    while (at != std::string::npos && at < end) {
      const size_t open = log.find('"', at + 1);
      if (open == std::string::npos || open > end) break;
      const size_t close = log.find('"', open + 1);
      if (!joined.empty()) joined += ' ';
      joined += log.substr(open + 1, close - open - 1);
      // Continue from the closing quote; the next search starts one past it and so finds the
      // opening quote of the following entry.
      at = close;
    }
    return joined;
  }
  // The comparison is nearly exact, so rows use values that binary fractions hold exactly, such as
  // -0.125 or 24.75. A value like 0.1 would come back from a 32-bit REAL slightly different from
  // the double in the row and fail.
  void ExpectValues(const Values& values, const char* when) {
    for (const auto& [name, value] : values) EXPECT_DOUBLE_EQ(Get(name), value) << name << " " << when;
  }

  // Members are built in this order and destroyed in reverse, so the simulator exists before the
  // master and outlives it. Both are given the same number.
  modsim::ModsimProcess sim_{VELMORA_MODSIM, 7};
  LineMaster master_{7};
};

// Exchange stands on both sides of each scan: the one before hands the application's outputs to
// the module, and the one after brings the parsed replies into the variables. Leaving one out
// would make the requests or the values lag behind.
TEST_P(AllLibrariesLineTest, AgainstModsim) {
  const LineRow& row = GetParam();
  const serialio::ModuleLibraryEntry* library = FindLibrary(row.library);
  ASSERT_NE(library, nullptr);
  // Type 48 is hex 30, the pair that rows such as brask03 show first in their %0101 request. The
  // address of 1 is the 01 found in the expected requests.
  ASSERT_EQ(sim_.Send(std::string(R"({"op":"module","address":1,"type":48,"cc":6,"name":")") + row.id + "\"}"),
            R"({"ok":true})");
  ASSERT_EQ(sim_.Send(std::string(R"({"op":"values","address":1)") +
                      (row.sim_values[0] != '\0' ? "," : "") + row.sim_values + "}"),
            R"({"ok":true})");
  ASSERT_TRUE(CreateThroughRegistry(row.module, library->get_version()));
  // Empties the log, so that first_scan is compared with the requests of the scan alone.
  TakeLog();
  module_->Exchange();
  EXPECT_EQ(master_.ScanModule(module_), kResultOk);
  EXPECT_EQ(TakeLog(), row.first_scan);
  module_->Exchange();
  ExpectValues(row.readings, "after the first scan");
  // Set only after the readings are checked, so that the first comparison sees the replies to the
  // first scan. The Exchange below must follow for the second scan to send the changes.
  for (const auto& [name, value] : row.changes) Set(name, value);
  module_->Exchange();
  EXPECT_EQ(master_.ScanModule(module_), kResultOk);
  EXPECT_EQ(TakeLog(), row.second_scan);
  module_->Exchange();
  ExpectValues(row.after, "after the second scan");
  // After the module is created the checks are all EXPECTs, which do not leave the function, so a
  // mismatch still reaches this release.
  Release();
}

// The generator names each case after its library, giving names such as
// EveryLibrary/AllLibrariesLineTest.AgainstModsim/brask05P, which can be used to run a single row.
// Googletest accepts only letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(EveryLibrary, AllLibrariesLineTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<LineRow>& info) { return std::string(info.param.library); });

}  // namespace
}  // namespace velmora::modules::testing
