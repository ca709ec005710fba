// The controller blocks on the controller stand-in: one call per rising
// edge, done outputs, the serial number's hexadecimal pairs, the clock's
// 16-bit fields, lock bits that do not stop them, and the listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_bench/block_bench.h"
#include "foundation/type_code.h"
#include "kov/kov_blocks.h"
#include "kov/kov_host.h"
#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_sim.h"

namespace velmora::fb {
namespace {

using tools::BlockBench;

// Hands back the simulated controller's call log as text. The tests rely on a take leaving nothing
// behind: a later take that finds no new call must compare equal to "".
std::string TakeCalls() {
  char buffer[2048];
  kovsim_TakeCalls(buffer, sizeof buffer);
  return buffer;
}

// Only the runtime mode matters to the tests here. The process and window functions answer with
// failure or nothing, so a block that reached them would neither start nor post anything.
class ModeHost final : public KovHost {
 public:
  // 0 is standard mode, in which the blocks act; a test sets another value to see a block hold
  // back.
  uint32_t mode = 0;
  uint32_t RuntimeMode() override { return mode; }
  bool StartProcess(const std::string&) override { return false; }
  bool TakeProcessSnapshot(std::vector<ProcessEntry>*) override { return false; }
  pid_t CurrentProcessId() override { return 0; }
  std::vector<RegisteredWindow> TopLevelWindows() override { return {}; }
  bool PostMessage(const RegisteredWindow&, uint32_t) override { return false; }
};

class KovBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library keeps just this pointer, so the fixture has to outlive its use; TearDown puts
    // the library's own host back before host_ is destroyed.
    SetKovHost(&host_);
    // Drops calls logged before this test, so its first comparison sees its own calls only.
    TakeCalls();
  }
  void TearDown() override { SetKovHost(nullptr); }
  ModeHost host_;
};

TEST_F(KovBlocks, ListingAndCommonAnswers) {
  const char* names[] = {nullptr, "KOV_GETROTARYID", "KOV_SETLED", "KOV_GETSERIALNO", "KOV_BUZZERBEEP",
                         "KOV_BUZZERSTOP", "KOV_RTRESTART", "KOV_SETSYSTEMTI", "KOV_SETLOCALTIM", nullptr};
  // 0 and 9 lie just outside the valid range and expect null. EXPECT_STREQ takes two null pointers
  // as equal and a null against a text as different, so both ends are really checked.
  for (int n = 0; n <= 9; ++n) {
    EXPECT_STREQ(KovBlockName(n), names[n]) << n;
  }
  // In listing order. The 528 of the restart block is its path of 260 two-byte characters plus two
  // 4-byte fields: 520 + 4 + 4.
  const int sizes[] = {12, 5, 1, 12, 3, 528, 18, 18};
  for (int i = 0; i < kKovBlockCount; ++i) {
    const BlockHandler handler = kKovBlocks[i].handler;
    // Every pointer is null on purpose: a handler has to answer these three queries without
    // touching the database, the instance or the parameters.
    EXPECT_EQ(handler(kBlockInstanceDataSize, nullptr, nullptr, nullptr, nullptr), sizes[i]) << kKovBlocks[i].name;
    EXPECT_EQ(handler(kBlockSupported, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(handler(kBlockClassDataSize, nullptr, nullptr, nullptr, nullptr), 0);
  }
}

// Enable 0, 1, 1, 0, 1: a call on each rising edge only; done 1 from the edge
// until the enable falls. The done outputs are locked: they are written all the same.
TEST_F(KovBlocks, EdgeBlocksCallOncePerRisingEdge) {
  struct Case {
    BlockHandler handler;
    std::vector<uint16_t> params;  // BOOL 1 enable; done is the last
    std::string call;
  };
  // The numbers in the texts come from the inputs set below: LED 5 from USINT 2 and its state 1
  // from BOOL 3, 440 from UINT 2, 70000 from DINT 3. As 70000 exceeds 65535, the last one also
  // shows that the duration is not cut to 16 bits.
  const Case cases[] = {
      {KovSetLed, {1, 2, 3, 4}, "EnableLEDs 5 1\n"},
      {KovBuzzerBeep, {1, 2, 3, 4}, "BuzzerBeep 440 70000\n"},
      {KovBuzzerStop, {1, 4}, "StopBuzzer\n"},
  };
  for (const Case& c : cases) {
    BlockBench bench(c.handler);
    bench.Command(kBlockInstanceInit);
    // Variables are numbered per type, so UINT 2 does not overwrite USINT 2, and the inputs of all
    // three blocks can be set at once whichever block runs.
    bench.Set<uint8_t>(kTypeUsint, 2, 5);
    bench.SetBool(3, true);
    bench.Set<uint16_t>(kTypeUint, 2, 440);
    bench.SetDint(3, 70000);
    bench.Lock(4, kLock8Bit);
    const bool enables[] = {false, true, true, false, true};
    const bool dones[] = {false, true, true, false, true};
    for (int k = 0; k < 5; ++k) {
      bench.SetBool(1, enables[k]);
      bench.Execute(c.params);
      EXPECT_EQ(bench.Bool(4) != 0, dones[k]) << c.call << " step " << k;
      // Steps 1 and 4 are the rises from 0 to 1. Step 2 keeps the enable at 1 and must log
      // nothing, although done stays 1.
      EXPECT_EQ(TakeCalls(), enables[k] && (k == 1 || k == 4) ? c.call : "") << " step " << k;
    }
  }
}

TEST_F(KovBlocks, SetLedDoesNothingOutsideStandardMode) {
  BlockBench bench(KovSetLed);
  bench.Command(kBlockInstanceInit);
  // A copy of the instance bytes right after init. Comparing it at the end shows that the rising
  // edge was not even remembered while the mode was not standard.
  const std::vector<uint8_t> instance(bench.instance(), bench.instance() + bench.instance_size());
  host_.mode = 1;
  bench.SetBool(1, true);
  // Done starts at 1, so a block that wrote 0 here would be noticed.
  bench.SetBool(4, true);
  bench.Execute({1, 2, 3, 4});
  EXPECT_EQ(TakeCalls(), "");
  EXPECT_EQ(bench.Bool(4), 1) << "done untouched";
  EXPECT_EQ(std::vector<uint8_t>(bench.instance(), bench.instance() + bench.instance_size()), instance);
}

TEST_F(KovBlocks, RotarySwitchIsReadOnTheEdgeAndZeroWhileDisabled) {
  BlockBench bench(KovGetRotaryId);
  bench.Command(kBlockInstanceInit);
  kovsim_SetRotaryId(0x12345);  // kept in 16 bits
  // Enable is BOOL 1, done BOOL 2 and the value INT 4; nothing here sets or checks a variable
  // numbered 9.
  const std::vector<uint16_t> params = {1, 2, 9, 9, 4};
  // A value other than 0 beforehand, so the 0 expected next must have been written by the block.
  bench.Set<int16_t>(kTypeInt, 4, 77);
  bench.Execute(params);
  EXPECT_EQ(bench.Get<int16_t>(kTypeInt, 4), 0) << "enable 0 writes 0";
  bench.SetBool(1, true);
  bench.Execute(params);
  EXPECT_EQ(bench.Get<int16_t>(kTypeInt, 4), 0x2345);
  EXPECT_EQ(bench.Bool(2), 1);
  // The switch moves while the enable stays 1; the output must keep the value read on the edge.
  kovsim_SetRotaryId(3);
  bench.Execute(params);
  EXPECT_EQ(bench.Get<int16_t>(kTypeInt, 4), 0x2345) << "no second read while the enable stays";
  bench.SetBool(1, false);
  bench.Execute(params);
  EXPECT_EQ(bench.Get<int16_t>(kTypeInt, 4), 0);
  EXPECT_EQ(bench.Bool(2), 0);
}

TEST_F(KovBlocks, SerialNumberPairsFillAtMostEightElements) {
  struct Case {
    uint16_t count;
    const char* second_read;  // null: both reads agree
    bool done;
    int written;
  };
  // Sixteen digits make eight pairs, so a count of 20 still fills 8 elements, while a count of 4
  // stops at 4. In the last case the second read differs in its final digit, which leaves done at
  // 0 and every element as it was.
  const Case cases[] = {{4, nullptr, true, 4}, {20, nullptr, true, 8}, {20, "0011AABBCCDDEEF0", false, 0}};
  kovsim_SetSerialNumber("0011AABBCCDDEEFF");
  for (const Case& c : cases) {
    BlockBench bench(KovGetSerialNo);
    // 0x5A is none of the expected bytes, so an element the block did not write can be told from
    // one it did.
    for (uint16_t i = 10; i < 30; ++i) bench.Set<uint8_t>(kTypeUsint, i, 0x5A);
    bench.SetBool(1, true);
    if (c.second_read != nullptr) {
      // The first read answers as set, the second differently.
      kovsim_SetNextSerialNumberRead("0011AABBCCDDEEFF");
      kovsim_SetSerialNumber(c.second_read);
    }
    bench.Execute({1, 10, c.count, 3});
    kovsim_SetSerialNumber("0011AABBCCDDEEFF");
    EXPECT_EQ(bench.Bool(3) != 0, c.done) << c.count;
    const uint8_t expected[] = {0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    for (int i = 0; i < 20; ++i) {
      const uint8_t want = i < c.written ? expected[i] : 0x5A;
      EXPECT_EQ(bench.Get<uint8_t>(kTypeUsint, static_cast<uint16_t>(10 + i)), want) << c.count << " element " << i;
    }
  }
  kovsim_SetSerialNumber(nullptr);
}

TEST_F(KovBlocks, ClockBlocksCutEachInputToSixteenBits) {
  BlockBench bench(KovSetLocalTime);
  // In order: year, month, day of week, day, hour, minute, second, millisecond. The month 1 +
  // 65536 is 0x10001, whose low 16 bits are 1, so the logged date shows January.
  const int32_t fields[] = {2026, 1 + 65536, 4, 17, 10, 20, 30, 400};
  for (uint16_t k = 0; k < 8; ++k) bench.SetDint(static_cast<uint16_t>(k + 1), fields[k]);
  const std::vector<uint16_t> params = {1, 1, 2, 3, 4, 5, 6, 7, 8, 2};
  bench.SetBool(1, true);
  bench.Lock(2, kLock8Bit);
  bench.Execute(params);
  EXPECT_EQ(bench.Bool(2), 1);
  EXPECT_EQ(TakeCalls(), "SetLocalTime 2026-01-17 4 10:20:30.400\n");
  bench.Execute(params);
  EXPECT_EQ(TakeCalls(), "") << "once per edge";

  // A record the clock refuses: done 0, and the system-time block prints the last error.
  BlockBench system(KovSetSystemTime);
  for (uint16_t k = 0; k < 8; ++k) system.SetDint(static_cast<uint16_t>(k + 1), fields[k]);
  // Month 13 survives the cut to 16 bits and is what makes the clock refuse the record.
  system.SetDint(2, 13);
  system.SetBool(1, true);
  // Preset to 1, so the 0 expected at the end shows that the refusal is written to done.
  system.SetBool(2, true);
  ::testing::internal::CaptureStdout();
  system.Execute(params);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "87\n");
  EXPECT_EQ(system.Bool(2), 0);
}

}  // namespace
}  // namespace velmora::fb
