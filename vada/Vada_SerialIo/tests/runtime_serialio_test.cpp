// The serial driver in the running program, on both roads: declared by the
// application itself on a serial port, and handed the slot driver's tree for
// a module on the backplane line. modsim serves the modules on the other end
// of a pty pair; the test reads the module's channels as a workbench does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/serial_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "kovsdk/kovsdk_backplane.h"
#include "kovsdk/kovsdk_sim.h"
#include "modsim_process.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora::serialio::testing {
namespace {

namespace fs = std::filesystem;
using modsim::ModsimProcess;

constexpr uint16_t kErrorCode = 1;  // UDINT
constexpr uint16_t kScanTime = 2;   // UDINT

// An application of an empty program on a 10 ms cycle with the I/O tree.
std::vector<uint8_t> Application(tools::IoConfigWriter& io) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Remote").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 8, 7, 0);
  b.AddProgram(tools::VmAssembler().Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return io.BuildInto(b.SetExtensionLevel(25));
}

void ModuleChannels(tools::IoConfigWriter& io) {
  io.Channel(kTypeUdint, kErrorCode, 0, tools::SerialChannelPayload("Error code"));
  io.Channel(kTypeUdint, kScanTime, 0, tools::SerialChannelPayload("Scan Time"));
}

class RuntimeSerialIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TSAN_OPTIONS") != nullptr) setenv("TSAN_OPTIONS", "halt_on_error=0", 1);
    const fs::path& dir = runtime_.dir();
    fs::create_directories(dir / "VADA" / "IoDll");
    fs::copy_file(VELMORA_SERIALIO_DRIVER, dir / "VADA" / "Vada_SerialIo.dll");
    fs::copy_file(VELMORA_BRASK_TEST_LIBRARY, dir / "VADA" / "IoDll" / "braskTest.dll");
  }
  void TearDown() override {
    workbench_.Close();
    if (HasFailure()) std::cerr << "--- the runtime's standard error:\n" << runtime_.Log() << "---\n";
    runtime_.Stop();
    sim_.reset();
    kovsim_Reload();
    unsetenv("KOVSDK_BACKPLANE");
  }
  void Start(const std::vector<uint8_t>& image) {
    runtime_.WriteFile("j8.cod", image);
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    ASSERT_TRUE(workbench_.Connect(runtime_.workbench_port(), std::chrono::milliseconds(1000)));
  }

  static bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }
  std::optional<uint32_t> Word(uint16_t index) {
    const auto reply = workbench_.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4u * index, 4, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 12u || reply->data[0] != 0) return std::nullopt;
    const auto& d = reply->data;
    return d[8] | d[9] << 8 | d[10] << 16 | static_cast<uint32_t>(d[11]) << 24;
  }
  std::string Log() { return sim_->Send(R"({"op":"log"})"); }
  // The requests modsim received, without the host-alive broadcasts, which
  // may fall anywhere between them on a slow machine.
  std::string Requests() { return std::regex_replace(Log(), std::regex(R"("~\*\*",?)"), ""); }
  size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  int Broadcasts() {
    std::smatch m;
    const std::string log = Log();
    return std::regex_search(log, m, std::regex(R"("broadcasts":(\d+))")) ? std::stoi(m[1]) : -1;
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
  std::unique_ptr<ModsimProcess> sim_;
};

TEST_F(RuntimeSerialIoTest, ADeclaredSerialPortIsPolledKeptAliveAndASilencedModuleTimesOut) {
  sim_ = std::make_unique<ModsimProcess>(VELMORA_MODSIM, 7);
  ASSERT_TRUE(sim_->ready());
  ASSERT_EQ(sim_->Send(R"({"op":"module","address":1,"name":"B08P","type":48,"cc":6})"), R"({"ok":true})");
  tools::IoConfigWriter io;
  io.Driver("Vada_SerialIo").Root(1).Group(tools::SerialPortPayload("COM7", "9600", "N,8,1", 0, 2));
  io.SubGroup(tools::SerialModulePayload(1, "Brask-Test", "0,Periodic,50,1000,200,2,300"));
  ModuleChannels(io);
  ASSERT_NO_FATAL_FAILURE(Start(Application(io)));

  // The configuration first, then the periodic scans, with the host-alive
  // broadcast every second (half of the 2 s watchdog).
  ASSERT_TRUE(WaitFor([&] { return Requests().find(R"("~011","~013114","$01M","$012")") != std::string::npos; }))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return Word(kScanTime).value_or(0) != 0; }));
  EXPECT_EQ(Word(kErrorCode), 0u);
  ASSERT_TRUE(WaitFor([&] { return Broadcasts() >= 2; })) << Log();
  // The runtime's console is written by a thread of its own, which may lag
  // behind what the driver has long since sent: the line is waited for too.
  EXPECT_TRUE(WaitFor([&] { return runtime_.Log().find("Driver Vada_SerialIO: brask V9.4.0") != std::string::npos; }));

  ASSERT_EQ(sim_->Send(R"({"op":"fault","address":1,"kind":"silence","count":100000})"), R"({"ok":true})");
  ASSERT_TRUE(WaitFor([&] { return Word(kErrorCode) == 100u; })) << Word(kErrorCode).value_or(7777) << Log();
  ASSERT_TRUE(WaitFor([&] { return runtime_.Log().find("Timeout: COM7, ") != std::string::npos; }));
  const std::string log = runtime_.Log();
  const size_t timeout = log.find("Timeout: COM7, ");
  EXPECT_EQ(Count(log.substr(0, timeout), "COM7 Retry: "), 2u) << log;

  // The stop ends the poll thread and frees the port.
  const auto stop = std::chrono::steady_clock::now();
  runtime_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
  EXPECT_NE(runtime_.Log().find("Application stopped"), std::string::npos);
  EXPECT_EQ(runtime_.Log().find("LeakSanitizer"), std::string::npos) << "the registry goes with the driver library";
}

// The module library's own trace reaches the runtime's trace through the
// serial driver: the module says why it refused its parameter text.
TEST_F(RuntimeSerialIoTest, AModuleLibrarysTraceReachesTheRuntime) {
  tools::IoConfigWriter io;
  io.Driver("Vada_SerialIo").Root(1).Group(tools::SerialPortPayload("COM7", "9600", "N,8,1", 0, 2));
  io.SubGroup(tools::SerialModulePayload(1, "Brask-Test", "0"));  // no scan mode
  ModuleChannels(io);
  ASSERT_NO_FATAL_FAILURE(Start(Application(io)));
  ASSERT_TRUE(WaitFor([&] { return runtime_.Log().find("Initial Brask-Test ") != std::string::npos; }))
      << runtime_.Log();
  EXPECT_NE(runtime_.Log().find("Remote module Brask-Test at address 1 refused: the scan mode is missing"),
            std::string::npos)
      << runtime_.Log();
}

TEST_F(RuntimeSerialIoTest, TheSlotDriverHandsABraskModuleOnTheBackplaneToTheSerialDriver) {
  fs::copy_file(VELMORA_SLOTIO_DRIVER, runtime_.dir() / "VADA" / "Vada_SlotIo.dll");
  std::ofstream(runtime_.dir() / "backplane.txt") << "length 9\nslot 0 Q06\nslot 3 brask\n";
  setenv("KOVSDK_BACKPLANE", (runtime_.dir() / "backplane.txt").c_str(), 1);
  kovsim_Reload();
  sim_ = std::make_unique<ModsimProcess>(VELMORA_MODSIM, 0, true);
  ASSERT_TRUE(sim_->ready());
  ASSERT_EQ(sim_->Send(R"({"op":"module","address":3,"slot":3,"name":"B08P","type":48,"cc":6})"), R"({"ok":true})");
  tools::IoConfigWriter io;
  io.Driver("Vada_SlotIo").Root(1).Group();
  io.SubGroup(tools::SerialModulePayload(3, "Brask-Test", "0,Periodic,50,1000,200,1,300", "1.2.4", "DIO", "brask"));
  ModuleChannels(io);
  ASSERT_NO_FATAL_FAILURE(Start(Application(io)));

  // On the backplane the requests carry address 00 and reach the module in
  // the slot selected before each.
  ASSERT_TRUE(WaitFor([&] { return Requests().find(R"("~001","~003000","$00M","$002")") != std::string::npos; }))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return Word(kScanTime).value_or(0) != 0; }));
  EXPECT_EQ(Word(kErrorCode), 0u);
  EXPECT_EQ(kovsim_SelectedSlot(), 3);
  EXPECT_EQ(runtime_.Log().find("Vada_SerialIO"), std::string::npos) << "no trace sink on this road";
}

}  // namespace
}  // namespace velmora::serialio::testing
