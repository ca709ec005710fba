// The serial remote I/O driver under load: 4 ports of 16 modules of 20
// channels each, served by modsim over pty pairs. One line per case:
//   exchange: the longest and the mean time the cycle thread spends in
//     operation 5 (waiting for each master's lock) while all ports poll;
//   idle: CPU time of the driver's poll threads per second while the ports
//     are open and no module is due;
//   stop: time of operation 4 (every poll thread ended, every port closed)
//     while all ports poll.
// The modules come from the Brask test library (module-level channels and a
// name read per scan); the other channels stay unbound.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/serial_config_writer.h"
#include "foundation/type_code.h"
#include "io_built_vmdb.h"
#include "modsim_process.h"
#include "serial_io_entry.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPorts = 4;
constexpr int kModules = 16;
constexpr int kChannels = 20;
constexpr int kFirstCom = 41;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> Image(const std::string& parameters) {
  velmora::tools::CodeImageBuilder b = velmora::IoImage();
  const uint16_t variables = kPorts * kModules * kChannels + 1;
  b.SetSizing(velmora::tools::ValueTable::k32Bit, variables + 1, variables, 0);
  velmora::tools::IoConfigWriter io;
  io.Driver("Vada_TestIo").Root(1);
  uint16_t index = 1;
  for (int port = 0; port < kPorts; ++port) {
    io.Group(velmora::tools::SerialPortPayload("COM" + std::to_string(kFirstCom + port), "115200", "N,8,1", 0, 0));
    for (int module = 1; module <= kModules; ++module) {
      io.SubGroup(velmora::tools::SerialModulePayload(static_cast<uint16_t>(module), "Brask-Test", parameters));
      for (int channel = 0; channel < kChannels; ++channel) {
        const std::string name = channel == 0 ? "Error code" : channel == 1 ? "Scan Time" : "AI " + std::to_string(channel - 2);
        io.Channel(velmora::kTypeUdint, index++, 0, velmora::tools::SerialChannelPayload(name));
      }
    }
  }
  return io.BuildInto(b);
}

struct Run {
  std::unique_ptr<velmora::IoBuilt> built;
  void* root = nullptr;
};

Run Open(const std::string& parameters) {
  Run run;
  run.built = std::make_unique<velmora::IoBuilt>(Image(parameters));
  run.root = velmora::IoDriverFindByName(run.built->vmdb, "Vada_TestIo");
  if (run.built->result != 0 || velmora::serialio::OpenSerialMasters(run.built->vmdb, run.root) != 0) {
    std::fprintf(stderr, "serialio_poll: the ports did not open\n");
    std::exit(1);
  }
  return run;
}

}  // namespace

int main() {
  velmora::test_plugins::PluginLayout layout;
  velmora::IoHooks hooks;
  layout.Install(VELMORA_TEST_IO_DRIVER, velmora::kTestDriver);
  std::filesystem::create_directories(layout.path() / "VADA" / "IoDll");
  layout.Install(VELMORA_BRASK_TEST_LIBRARY, "VADA/IoDll/braskTest.dll");
  std::vector<std::unique_ptr<velmora::modsim::ModsimProcess>> sims;
  for (int port = 0; port < kPorts; ++port) {
    sims.push_back(std::make_unique<velmora::modsim::ModsimProcess>(VELMORA_MODSIM, kFirstCom + port));
    if (!sims.back()->ready()) return 1;
    for (int module = 1; module <= kModules; ++module) {
      sims.back()->Send(R"({"op":"module","address":)" + std::to_string(module) + R"(,"name":"B08P"})");
    }
  }

  {
    Run run = Open("0,Periodic,10,1000,100,1,200");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the configuration scans
    double longest = 0;
    double total = 0;
    int calls = 0;
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_until(next);
      const auto start = Clock::now();
      velmora::serialio::ExchangeSerialMasters();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      longest = std::max(longest, us);
      total += us;
      ++calls;
    }
    std::printf("exchange  %d ports x %d modules x %d channels polling: longest %.1f us, mean %.1f us over %d cycles\n",
                kPorts, kModules, kChannels, longest, total / calls, calls);
    const auto start = Clock::now();
    velmora::serialio::CloseSerialMasters();
    std::printf("stop      %d polling ports: %.2f ms\n", kPorts,
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  {
    Run run = Open("0,On Call,100,1,200");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("idle      %d open ports, no module due: %.1f ms CPU per second\n", kPorts,
                (CpuSeconds() - cpu) * 1000 / 2);
    velmora::serialio::CloseSerialMasters();
  }
  return 0;
}
