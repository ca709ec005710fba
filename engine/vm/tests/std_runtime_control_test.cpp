#include "vm/std_runtime_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../runtime/workbench/forwarding_services.h"
#include "foundation/error_queue.h"
#include "foundation/trace_print.h"
#include "vm/operand_counts.h"
#include "std_test_vmdb.h"
#include "vm_fixture.h"

namespace velmora {
namespace {

using testing::TestVmdb;

enum : uint16_t { kTrace = 80, kPostError = 94, kHaltIf = 135, kPauseIf = 136, kEvents = 156, kIdentity = 218 };

// The trace hook is a plain function pointer without a context argument, so the captured lines
// have to live in static storage.
std::vector<std::string>& Traces() {
  static std::vector<std::string> traces;
  return traces;
}
void Capture(const char* text) { Traces().push_back(text); }

// Catches trace output for as long as the object lives. Starting empties the shared list, so lines
// from an earlier test cannot satisfy a later check; ending puts the standard error output back.
class TraceCapture {
 public:
  TraceCapture() {
    Traces().clear();
    SetTraceOutput(&Capture);
  }
  ~TraceCapture() { SetTraceOutput(&TraceToStandardError); }
};

TEST(StdRuntimeControl, TracePrintFormatsTheApplicationsTextWithItsOwnFormatter) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  TraceCapture capture;
  // Only the formatter's own conversions use up an argument: in "%s%n%d" the first two are copied
  // as they stand, and %d still receives the first DINT, 5.
  const std::pair<const char*, const char*> cases[] = {
      {"T=%ld", "T=5"}, {"%s%n%d", "%s%n5"}, {"%d %d %d %d", "5 -6 7 8"}, {"", ""}};
  t.Set<int32_t>(kTypeDint, 2, 5);
  t.Set<int32_t>(kTypeDint, 3, -6);
  t.Set<int32_t>(kTypeDint, 4, 7);
  t.Set<int32_t>(kTypeDint, 5, 8);
  for (const auto& [format, text] : cases) {
    t.SetText(1, format);
    // 0xEE makes sure the FALSE is written by the call and was not there before.
    t.Set<uint8_t>(kTypeBool, 1, 0xEE);
    EXPECT_EQ(t.Call(kTrace, {1, 1, 2, 3, 4, 5}), 1);
    EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), 0) << "always FALSE";
    ASSERT_FALSE(Traces().empty());
    EXPECT_EQ(Traces().back(), text);
  }
}

TEST(StdRuntimeControl, PostErrorPutsTheLow16BitsIntoTheQueue) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  // 70000 - 65536 = 4464, the code expected below. The argument is cut the same way to 0x5678,
  // while the position keeps all its bits.
  t.Set<int32_t>(kTypeDint, 1, 70000);
  t.Set<int32_t>(kTypeDint, 2, 0x12345678);
  t.Set<int32_t>(kTypeDint, 3, 0x7654321);
  EXPECT_EQ(t.Call(kPostError, {1, 1, 2, 3}), 1);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), 1);
  uint16_t code = 0, argument = 0;
  uint32_t position = 0;
  ASSERT_EQ(PopEngineError(t.vmdb, &code, &argument, &position), 1);
  EXPECT_EQ(code, 4464);
  EXPECT_EQ(argument, 0x5678);
  EXPECT_EQ(position, 0x7654321u);
}

TEST(StdRuntimeControl, PauseAndValueEventFlags) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  // All three flags are set first, so the test can show that a pause clears running and held but
  // leaves the value event flag alone.
  t.status()->flags = kStatusRunning | kStatusHeld | kStatusPublicEventsPaused;
  t.Set<uint8_t>(kTypeBool, 2, 0);
  EXPECT_EQ(t.Call(kPauseIf, {1, 2}), 1);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), 1);
  EXPECT_EQ(t.status()->flags, kStatusRunning | kStatusHeld | kStatusPublicEventsPaused) << "FALSE changes nothing";
  t.Set<uint8_t>(kTypeBool, 2, 1);
  EXPECT_EQ(t.Call(kPauseIf, {1, 2}), 1);
  EXPECT_EQ(t.status()->flags, kStatusPublicEventsPaused);

  // BOOL 2 is still TRUE from the pause. TRUE lets events flow by clearing the paused flag, and
  // FALSE sets it; the result repeats the operand.
  EXPECT_EQ(t.Call(kEvents, {1, 2}), 1);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), 1);
  EXPECT_EQ(t.status()->flags & kStatusPublicEventsPaused, 0);
  t.Set<uint8_t>(kTypeBool, 2, 0);
  EXPECT_EQ(t.Call(kEvents, {1, 2}), 1);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), 0);
  EXPECT_NE(t.status()->flags & kStatusPublicEventsPaused, 0);
}

// The rest of the program after a pause runs to its end; after a halt it does not.
TEST(StdRuntimeControl, HaltSkipsTheRestOfTheProgramWithoutAnErrorAndPauseDoesNot) {
  using testing::Vm;
  using testing::VmAssembler;
  // Each ADD.DINT adds DINT 2, which is 1, to DINT 1. The first follows a halt that does not
  // trigger, the second follows the pause, and the third is never reached, so DINT 1 ends at 2.
  // The pause uses BOOL 3 as both operand and result; it writes TRUE back, which the last halt
  // then reads.
  Vm vm(VmAssembler()
            .Op("CALLSTD", {kHaltIf, std::vector<int64_t>{1, 2}})  // FALSE: goes on
            .Op("ADD.DINT", {1, 1, 2})
            .Op("CALLSTD", {kPauseIf, std::vector<int64_t>{3, 3}})  // TRUE
            .Op("ADD.DINT", {1, 1, 2})
            .Op("CALLSTD", {kHaltIf, std::vector<int64_t>{1, 3}})  // TRUE: halts
            .Op("ADD.DINT", {1, 1, 2})
            .Op("END"));
  ASSERT_NE(vm.vmdb, nullptr);
  // The program's CALLSTD instructions need the dispatcher, so its index is entered before Run.
  GetVmdbAppInfo(vm.vmdb)->dispatcher = StdDispatcherIndex();
  vm.Set<int32_t>(kTable32Bit, 2, 1);
  vm.Set<uint8_t>(kTable8Bit, 2, 0);
  vm.Set<uint8_t>(kTable8Bit, 3, 1);
  EXPECT_EQ(vm.Run(), 0);
  EXPECT_TRUE(vm.Halted());
  EXPECT_EQ((vm.Get<int32_t>(kTable32Bit, 1)), 2);
  EXPECT_EQ(vm.status->flags & kStatusRunning, 0) << "paused";
  EXPECT_TRUE(vm.Errors().empty());
}

// Stands in for the network services and copies the texts and values during the call, so the
// checks do not depend on the caller's pointers staying valid.
class RecordingIdentity final : public ForwardingNetworkServices {
 public:
  int SetModbusDeviceIdentity(const char* vendor, const char* product, const char* revision, const uint16_t* v,
                              uint16_t n) override {
    texts = {vendor, product, revision};
    values.assign(v != nullptr ? v : nullptr, v != nullptr ? v + n : nullptr);
    count = n;
    null_values = v == nullptr;
    return 1;
  }
  std::vector<std::string> texts;
  std::vector<uint16_t> values;
  // Starts at a count that the test does not expect, so a call that never arrives is noticed.
  uint16_t count = 0xFFFF;
  bool null_values = false;
};

TEST(StdRuntimeControl, ModbusIdentityHandsOverTheTextsAndAtMostEightValues) {
  tools::CodeImageBuilder b = testing::ValueImage();
  // The values occupy INT 4 to 15, so the 16-bit table is sized to 20 entries.
  b.SetSizing(tools::ValueTable::k16Bit, 20, 20, 0);
  TestVmdb t(b);
  ASSERT_TRUE(t.ok());
  RecordingIdentity network;
  InstallNetworkServices(&network);
  for (uint16_t i = 0; i < 12; ++i) t.Set<int16_t>(kTypeInt, static_cast<uint16_t>(4 + i), static_cast<int16_t>(100 + i));
  t.SetText(1, "Velmora Vendor");
  t.SetText(2, "");
  t.SetText(3, "1.2");
  // The array is announced with 12 entries holding 100 to 111; only the first eight, up to 107,
  // are handed over.
  EXPECT_EQ(t.Call(kIdentity, {1, 1, 2, 3, 4, 12}), 1);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 1), 1);
  EXPECT_EQ(network.texts, (std::vector<std::string>{"Velmora Vendor", "", "1.2"}));
  EXPECT_EQ(network.count, 8);
  EXPECT_EQ(network.values, (std::vector<uint16_t>{100, 101, 102, 103, 104, 105, 106, 107}));

  EXPECT_EQ(t.Call(kIdentity, {1, 1, 2, 3, 4, 3}), 1);
  EXPECT_EQ(network.values, (std::vector<uint16_t>{100, 101, 102}));
  // The recorder is a local object, so it is uninstalled before it goes out of scope.
  InstallNetworkServices(nullptr);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Each call's words end exactly after the operands the check pass demands,
// in a buffer of their own: a handler reading one word more is a heap
// overflow the sanitizer reports.
TEST(StdOperandUse, HandlersReadNoMoreThanTheirOperandCount) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  // Function 80 is in the list and prints a trace, which is captured here to keep it out of the
  // test output.
  TraceCapture quiet;
  for (uint16_t number : {13, 80, 94, 113, 136, 143, 144, 145, 146, 147, 156, 158, 175, 176, 177, 187, 188, 189, 190,
                          191, 192, 193, 194, 195, 198, 218, 220}) {
    SCOPED_TRACE(number);
    const uint16_t count = StdFunctionOperandCount(number);
    ASSERT_GT(count, 0);
    auto words = std::make_unique<uint16_t[]>(2u + count);
    words[0] = number;
    words[1] = count;
    // Every operand is 1, the lowest index the tests use, so the calls succeed and only the number
    // of words read is at stake.
    for (uint16_t i = 0; i < count; ++i) words[2 + i] = 1;
    EXPECT_EQ(CallStandardFunction(t.vmdb, words.get()), 1);
  }
}

}  // namespace
}  // namespace velmora
