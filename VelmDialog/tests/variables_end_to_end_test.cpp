// The program running an application that uses what the code image carries
// beside its code: it applies a recipe column, loads a text of string table
// 2, reads a parameter (its default: the runtime attaches no store), traces
// its counter and halts at a limit. A workbench watches the values by memory
// read and sees the halt as stopped; an event client gets the traces, and
// standard error keeps a copy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/resource_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "codeimage/type_text_writer.h"
#include "event_client/event_client.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

using namespace velmora::tools;

// VMDB tables the memory read names.
constexpr uint8_t kStatusTable = 0, kDintTable = 8, kStringArea = 18, kRawArea = 35;
// A mask within the low byte of the status word, which is why Stopped() can test it against the
// first byte read alone.
constexpr uint16_t kStatusStopped = 0x0002;
constexpr int32_t kLimit = 60;
// Setup fills bytes 8 to 13 of the raw area: Temp at 8 (four bytes) and Mode at 12 (two bytes).
constexpr uint32_t kSetup = 8;  // raw-area offset of the structure Setup

// Indexes into the DINT table. A memory read takes a byte offset instead, four times the index:
// kRecipeB, index 4, is read at offset 16.
enum Dint : uint16_t {
  kCounter = 1, kLimitVar = 2, kRecipeA = 3, kRecipeB = 4, kSpeed = 5, kSpeedDefault = 6, kColumn = 7,
  kRecipe = 8, kTextId = 9, kTable = 10, kOne = 11, kZero = 12,
};
enum Bool : uint16_t { kDone = 1, kStop = 2 };
enum Text : uint16_t { kGreeting = 1, kParameterName = 2, kFormat = 3 };

// "Variables", 20 ms cycles, halting once its counter reaches the limit.
std::vector<uint8_t> VariablesApplication() {
  CodeImageBuilder b;
  b.SetName("Variables").SetPeriodUs(20000);
  // The third argument is one more than the highest index the program uses: 3 for kStop = 2, 13
  // for kZero = 12, and 4 strings for kFormat = 3. A new variable past these needs the sizing
  // raised with it.
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k32Bit, 16, 13, 0);
  b.SetSizing(ValueTable::kTime, 2, 1, 0).SetSizing(ValueTable::kString, 4, 4, 0);
  // The sizes follow the Text indexes from 1: greeting 20, parameter name 20, format 16.
  b.AddStringSize(20).AddStringSize(20).AddStringSize(16);
  // kCounter and kZero get no initial value. The counter must begin at 0, as the test expects the
  // first trace to be "T=1".
  b.AddInitial32(kLimitVar, kLimit).AddInitial32(kSpeedDefault, 42).AddInitial32(kColumn, 1);
  b.AddInitial32(kRecipe, 0).AddInitial32(kTextId, 2).AddInitial32(kTable, 2).AddInitial32(kOne, 1);
  b.AddInitialString(kParameterName, "/Line/Speed").AddInitialString(kFormat, "T=%ld\n");

  TypeTextPool pool;
  const uint32_t dint = pool.Add("DINT", ElementaryType(2));
  const uint32_t int_ = pool.Add("INT", ElementaryType(11));
  // The member offsets 0 and 4 are relative to the structure; the recipe rows below add kSetup to
  // reach the same bytes.
  const uint32_t setup = AddStruct(pool, "SETUP", {{"Temp", dint, 0}, {"Mode", int_, 4}});
  SymbolSectionWriter symbols;
  auto var = [&](uint16_t type, uint16_t index, const char* name) {
    SymbolDesc s;
    s.type_code = type;
    s.index = index;
    s.name = name;
    symbols.Add(s);
  };
  var(2, kCounter, "Counter");
  var(2, kLimitVar, "Limit");
  var(2, kSpeed, "Speed");
  var(5, kGreeting, "Greeting");
  SymbolDesc complex;
  complex.type_code = 127;
  complex.name = "Setup";
  complex.complex = std::array<uint32_t, 2>{kSetup, setup};
  symbols.Add(complex);
  b.SetSymbolSection(symbols.Bytes());

  b.SetExtensionLevel(14).SetRawArea(16, 16).SetTypeTexts(pool.Bytes());
  // Text 2 differs between the tables ("Bye" and "Tschuess"), so the greeting shows that table 2
  // was really selected.
  b.AddStringTable(StringTable(1, {"Hello", "Bye"}));
  b.AddStringTable(StringTable(1, {"Hallo", "Tschuess"}));

  VmAssembler program;
  // The table is selected before the text is loaded from it. The counter is raised before it is
  // traced and compared, so the first cycle traces "T=1" and the one reaching 60 still traces
  // "T=60" before it sets kStop and halts.
  program.Op("CALLSTD", {175, std::vector<int64_t>{kDone, kTable}})
      .Op("CALLSTD", {176, std::vector<int64_t>{kGreeting, kTextId}})
      .Op("CALLSTD", {158, std::vector<int64_t>{kDone, kRecipe, kColumn}})
      .Op("CALLSTD", {194, std::vector<int64_t>{kSpeed, 2, kParameterName, kSpeedDefault}})
      .Op("ADD.DINT", {kCounter, kCounter, kOne})
      .Op("CALLSTD", {80, std::vector<int64_t>{kDone, kFormat, kCounter, kZero, kZero, kZero}})
      .Op("GE.DINT", {kStop, kCounter, kLimitVar})
      .Op("CALLSTD", {135, std::vector<int64_t>{kDone, kStop}})
      .Op("END");
  b.AddProgram(program.Bytes());
  // Each row holds one value per column, counted from 0. With kColumn = 1 the second ones apply:
  // 200, -2, 66 and 8.
  SetRecipes(b, RecipeWriter().Add({RecipeRow::Of<int32_t>(2, kRecipeA, {100, 200}),
                                    RecipeRow::Of<int32_t>(2, kRecipeB, {-1, -2}),
                                    RecipeRow::Of<int32_t>(2, 0, {55, 66}, kSetup),       // Setup.Temp
                                    RecipeRow::Of<int16_t>(11, 0, {7, 8}, kSetup + 4)},  // Setup.Mode
                                   2));
  return b.Build();
}

class VariablesEndToEnd : public ::testing::Test {
 protected:
  // The ports are asked of the running program, so both links connect only after the start. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(runtime_.Start());
    ASSERT_TRUE(workbench_.Connect(runtime_.workbench_port()));
    ASSERT_TRUE(events_.Connect(runtime_.event_port()));
  }

  // Returns the bytes after the reply's 8-byte head, so a read of 4 needs exactly 12. No reply, a
  // nonzero status or first byte, or another length gives nullopt.
  std::optional<wbclient::Bytes> Read(uint8_t area, uint32_t offset, uint16_t length) {
    const auto reply = workbench_.Extended(wbclient::MemoryReadFrame(1, area, offset, length, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 8u + length || reply->data[0] != 0) return std::nullopt;
    return wbclient::Bytes(reply->data.begin() + 8, reply->data.end());
  }
  std::optional<int32_t> Dint(uint8_t area, uint32_t offset) {
    const auto bytes = Read(area, offset, 4);
    if (!bytes) return std::nullopt;
    int32_t v;
    std::memcpy(&v, bytes->data(), 4);
    return v;
  }
  // A failed read counts as not stopped, so a caller that polls simply tries again.
  bool Stopped() {
    const auto flags = Read(kStatusTable, 60, 2);
    return flags && ((*flags)[0] & kStatusStopped) != 0;
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
  evclient::Link events_;
};

TEST_F(VariablesEndToEnd, RecipeTextParameterTraceAndHaltAsTheWorkbenchSeesThem) {
  const std::string last_trace = "T=" + std::to_string(kLimit) + "\n";
  std::vector<evclient::Item> items;
  // Collecting runs beside the download, since the application may trace before Download returns.
  // It ends at the last trace or after 10 s; 60 cycles of 20 ms take about 1.2 s.
  std::thread collector([&] {
    items = evclient::Collect(
        events_, evclient::RequestOptions().Mask(evclient::kMaskTraces),
        [&](const std::vector<evclient::Item>& got) { return evclient::HasText(got, 8, 1, last_trace); },
        std::chrono::milliseconds(10000));
  });
  const auto downloaded = workbench_.Download(1, "Variables", VariablesApplication(), 500);
  // Joined before the assertion: a fatal failure returns at once, and destroying a thread still
  // joinable would end the whole test program. The join also makes `items` ready to read.
  collector.join();
  ASSERT_EQ(downloaded, 0);
  EXPECT_TRUE(evclient::HasText(items, 8, 1, last_trace)) << "the trace reaches the event client";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The last trace is written before the halt in the same cycle, so the event client can have it
  // before the stopped flag shows.
  while (!Stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Stopped()) << "the halt shows as stopped";
  EXPECT_EQ(Dint(kDintTable, 4 * kCounter), kLimit) << "no program ran after the halt";
  EXPECT_EQ(Dint(kDintTable, 4 * kRecipeA), 200);
  EXPECT_EQ(Dint(kDintTable, 4 * kRecipeB), -2);
  EXPECT_EQ(Dint(kDintTable, 4 * kSpeed), 42) << "the parameter's default";
  EXPECT_EQ(Dint(kRawArea, kSetup), 66) << "Setup.Temp, column 1";
  // The low byte comes first: the INT 8 reads as 8, 0.
  EXPECT_EQ(Read(kRawArea, kSetup + 4, 2), (wbclient::Bytes{8, 0})) << "Setup.Mode";
  // The first StringValue of the area: maximum 20, then the text.
  const auto greeting = Read(kStringArea, 0, 10);
  // Ten bytes are the maximum, the current length and the eight letters of "Tschuess".
  ASSERT_TRUE(greeting);
  EXPECT_EQ((*greeting)[0], 20);
  EXPECT_EQ(std::string(greeting->begin() + 2, greeting->begin() + 2 + (*greeting)[1]), "Tschuess");

  // The console's writer may write the copy after the event client had it.
  EXPECT_TRUE(velmora::testing_support::WaitFor(
      [&] { return runtime_.Log().find(last_trace) != std::string::npos; }))
      << "standard error keeps a copy";
  const std::string log = runtime_.Log();
  // The line end keeps "T=10" from passing as the first trace. The absence of "T=61" shows that no
  // cycle traced past the limit.
  EXPECT_NE(log.find("T=1\n"), std::string::npos);
  EXPECT_EQ(log.find("T=" + std::to_string(kLimit + 1) + "\n"), std::string::npos);
}

}  // namespace
