#pragma once
// Test support for the supervisor: a temporary program directory with the
// test plug-ins, a counter application written as "j8.cod", and bounded waits
// on the running VMDB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/io_driver_table.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "supervisor/code_blocks.h"
#include "supervisor/lifecycle.h"
#include "supervisor/runtime_main.h"
#include "supervisor/runtime_state.h"
#include "supervisor/vmdb_lock.h"
#include "stepped_clock.h"
#include "test_plugins/plugin_layout.h"
#include "vmasm/vm_assembler.h"

namespace velmora {

// The symbol section of the test applications: DINT 1 named "Counter".
inline std::vector<uint8_t> CounterSymbolSection() {
  tools::SymbolSectionWriter symbols;
  tools::SymbolDesc counter;
  counter.type_code = 2;
  counter.index = 1;
  counter.name = "Counter";
  symbols.Add(counter);
  return symbols.SetCapacity(4).Bytes();
}

// Variables of the counter application: DINT 1 counts, DINT 2 holds the
// step 1, DINT 3 is set to 99 by the end program, DINT 4 counts the begin
// program's runs; the test driver's channel shows DINT 3.
struct CounterApp {
  std::string driver = "Vada_TestIo";
  uint32_t period_us = 10000;
  bool begin_list = true;
  uint32_t key = 0, key2 = 0;  // the change keys: a warm start needs the first

  std::vector<uint8_t> Build() const {
    using tools::VmAssembler;
    tools::CodeImageBuilder b;
    b.SetSymbolSection(CounterSymbolSection());
    b.SetName("Counter").SetPeriodUs(period_us).SetChangeKeys(key, key2);
    b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
    b.AddInitial32(2, 1);
    b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
    b.AddProgram(VmAssembler().Op("LDI.DWORD", {3, 99}).Op("END").Bytes());
    b.AddProgram(VmAssembler().Op("ADD.DINT", {4, 4, 2}).Op("END").Bytes());
    b.AddProgramList("@@C", {1}).AddProgramList("@@E", {2});
    if (begin_list) b.AddProgramList("@@B", {3});
    tools::IoConfigWriter io;
    io.Driver(driver).Root(7).Group().SubGroup().Channel(2, 3);
    return io.BuildInto(b.SetExtensionLevel(25));
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_trace_ = GetTraceOutput();
    SetTraceOutput(nullptr);
    layout_.Install(VELMORA_TEST_IO_DRIVER, "VADA/Vada_TestIo.dll", "exchange=values\n");
  }
  void TearDown() override {
    StopApplication();
    KernelExit(0);
    SetTraceOutput(saved_trace_);
    // The tests of one executable may run in one process: the next one
    // starts from what this one found, or this one fails, not the next.
    EXPECT_FALSE(IsTerminateRequested()) << "the runtime's end is left asked for";
    EXPECT_EQ(Runtime().vmdb.load(), nullptr) << "an application is left loaded";
    EXPECT_EQ(Runtime().app_run_state.load(), kAppNoCycle) << "a cycle thread is left running";
  }

  void StoreApplication(const CounterApp& app) {
    const std::vector<uint8_t> bytes = app.Build();
    std::ofstream(layout_.path() / "j8.cod", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void InstallHoldHooks() { layout_.Install(VELMORA_TEST_FB_HOLD, "FB/Fb_Hold.dll"); }

  // Opens the engine as the runtime's start does, without the servers.
  void OpenEngine() {
    KernelInit();
    InitBlockManager(&SupervisorBlocks(), 0);
    LoadRetainHooks();
  }

  // A value read under the VMDB lock; 0 without an application.
  template <class T>
  T Read(int table, uint32_t index) {
    VmdbLockGuard lock;
    Vmdb* vmdb = Runtime().vmdb.load();
    if (!lock.held() || vmdb == nullptr) return T{};
    return VmdbTableAs<T>(vmdb, table)[index];
  }
  VmdbStatus Status() {
    VmdbLockGuard lock;
    Vmdb* vmdb = Runtime().vmdb.load();
    return lock.held() && vmdb != nullptr ? *GetVmdbStatus(vmdb) : VmdbStatus{};
  }

  // Waits (at most 10 s) until the condition holds.
  static bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  std::vector<std::string> Log(const std::string& library) {
    std::ifstream in(layout_.path() / (library + ".log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_plugins::PluginLayout layout_;
  TraceOutput saved_trace_ = nullptr;
};

// The same on a cycle clock the test moves (stepped_clock.h); the clock
// outlives the application, which the fixture stops first.
class SteppedSupervisorTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    SetCycleClock(&clock_);
  }
  void TearDown() override {
    SupervisorTest::TearDown();
    SetCycleClock(nullptr);
  }
  SteppedClock clock_;
};

}  // namespace velmora
