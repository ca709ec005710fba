// A bounded soak of the module libraries under the serial driver: three pty
// lines, each with three modules of mixed families (the delivered libraries
// from VADA/IoDll/), polled by the driver's masters while the cycle exchanges
// every 10 ms. One line per check:
//   scans: status samples of every module, and how many showed a failure;
//   memory: resident size after the warm-up and at the end;
//   lock: the longest and the mean time the cycle spent in the exchange.
// Usage: bench_module_libraries_soak [seconds] (default 180).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/serial_config_writer.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "io_built_vmdb.h"
#include "modsim_process.h"
#include "serial_io_entry.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::kTypeBool;
using velmora::kTypeReal;
using velmora::kTypeUdint;
constexpr int kFirstCom = 51;

// One configured variable of a module. The type also picks the value table in main: BOOL goes to
// the 8-bit table and anything else to the 32-bit one, so a type of another width would need its
// own branch there.
struct Channel {
  const char* name;
  uint16_t type;
  const char* parameters;
};

// One simulated module together with its driver configuration. The library is a file name without
// its .dll ending and also labels failures on stderr; model, version and parameters go to the
// driver, while id and values go only to the simulator.
struct Module {
  const char* library;
  const char* model;
  const char* id;
  const char* version;
  const char* parameters;
  const char* status;  // "Error code" or "Connect State"
  std::vector<Channel> channels;
  // May be empty, as for braskDO; main then leaves out the comma so that the message stays valid
  // JSON.
  const char* values;  // modsim's "values" members
};

// Three lines of three modules each; addresses 1 to 3 on every line.
const std::vector<std::vector<Module>> kLines = {
    {{"brask08", "Brask-08PW", "B08P", "1.2.4", "0,Periodic,20,500,1000,2,500", "Error code",
      {{"AI 0", kTypeReal, "05,D,D"}, {"DI 1", kTypeBool, ""}, {"DO 0", kTypeBool, "1,0"}, {"AO 1", kTypeReal, "30,0"}},
      R"("inputs":[1.5,2.5,3.5,4.5,5.5,6.5],"di":3)"},
     {"brask05P", "Brask-05PW", "B05P", "2.3.4", "0,Continuous,500,2,1000", "Error code",
      {{"AI 3", kTypeReal, "30"}, {"Max 3", kTypeReal, ""}, {"CJC", kTypeReal, ""}}, R"("inputs":[1,2,3,4],"cjc":21)"},
     {"braskDI", "Brask-11W", "B11", "2.2.3", "Periodic,30,500,1000,2,500", "Error code",
      {{"DI 31", kTypeBool, ""}, {"DI Counter 20", kTypeUdint, ""}}, R"("di_count":32,"di":2147483648)"}},
    {{"tolm05Z", "Tolm-05Z", "T05Z", "1.0.1", "0,Continuous,1000,2", "Connect State",
      {{"AI 4", kTypeReal, "x,0B"}, {"Set CJC 4", kTypeReal, ""}}, R"("inputs":[0,0,0,0,7.25])"},
     {"tolm08R", "Tolm-08R", "T08R", "1.0.1", "0,30,0,Periodic,25,500,1000,2", "Connect State",
      {{"DI 4", kTypeBool, ""}, {"AO 0", kTypeReal, "x,x,+001.00"}}, R"("shifted_io":true,"di":16)"},
     {"tolmDIO", "Tolm-17D", "T17D", "1.0.1", "Periodic,20,500,1000,2", "Connect State",
      {{"DI 0", kTypeBool, ""}, {"DO 7", kTypeBool, "0,1"}}, R"("di":1)"}},
    {{"brask01", "Brask-01W", "B01", "1.3.4", "0,Periodic,20,500,1000,2,500", "Error code",
      {{"AI 1", kTypeReal, "05,D,D"}, {"Temp 1", kTypeReal, ""}, {"DO 3", kTypeBool, "1,0,E"}},
      R"("inputs":[0,9.75])"},
     {"tolm02D", "Tolm-02D", "T02", "1.0.1", "0,30,2,Continuous,1000,2", "Connect State",
      {{"AI 0", kTypeReal, ""}, {"LED Host Control", kTypeReal, ""}}, R"("inputs":[-3.5])"},
     {"braskDO", "Brask-20W", "B20", "1.2.3", "Continuous,1000,2", "Error code",
      {{"DO 15", kTypeBool, "1,1"}}, ""}},
};

// Takes the second field of statm, the resident pages, and scales it by the page size: with
// 4096-byte pages, 2500 pages give 10000 KiB. If the file cannot be read the result is 0.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// Builds simulators, libraries and configuration in one pass over kLines, then runs the timed
// exchange loop. The exit code is 1 when a simulator or port fails to start or when a measured
// status sample is not zero.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 180;
  velmora::test_plugins::PluginLayout layout;
  velmora::IoHooks hooks;
  layout.Install(VELMORA_TEST_IO_DRIVER, velmora::kTestDriver);
  std::filesystem::create_directories(layout.path() / "VADA" / "IoDll");
  std::vector<std::unique_ptr<velmora::modsim::ModsimProcess>> sims;
  velmora::tools::CodeImageBuilder image = velmora::IoImage();
  velmora::tools::IoConfigWriter io;
  io.Driver("Vada_TestIo").Root(1);
  // Next free variable index per table, starting at 1: slot 0 for BOOL, slot 2 for 32-bit values.
  // UDINT and REAL share slot 2 and so never get the same index. The first module takes 32-bit 1
  // for its status, 2 for AI 0 and 3 for AO 1, and BOOL 1 and 2.
  uint16_t next[3] = {1, 1, 1};
  std::vector<std::pair<uint16_t, std::string>> statuses;  // UDINT index, module
  for (size_t line = 0; line < kLines.size(); ++line) {
    const int com = kFirstCom + static_cast<int>(line);
    // Held in sims so that the simulators stay alive until main returns, through the whole
    // exchange loop.
    sims.push_back(std::make_unique<velmora::modsim::ModsimProcess>(VELMORA_MODSIM, com));
    if (!sims.back()->ready()) return 1;
    // The configuration nests by call order: the subgroups and channels that follow belong to this
    // port until the next Group call.
    io.Group(velmora::tools::SerialPortPayload("COM" + std::to_string(com), "115200", "N,8,1", 0, 5));
    for (size_t m = 0; m < kLines[line].size(); ++m) {
      const Module& module = kLines[line][m];
      // Addresses restart at 1 on each line, so the same address occurs on all three ports.
      const std::string address = std::to_string(m + 1);
      layout.Install((std::string(VELMORA_MODULE_LIBRARY_DIR) + "/" + module.library + ".dll").c_str(),
                     std::string("VADA/IoDll/") + module.library + ".dll");
      // The module message goes before the values message, which refers to the module by address
      // alone.
      sims.back()->Send(R"({"op":"module","address":)" + address + R"(,"type":48,"cc":6,"name":")" + module.id + "\"}");
      sims.back()->Send(R"({"op":"values","address":)" + address + (module.values[0] != '\0' ? "," : "") +
                        module.values + "}");
      io.SubGroup(velmora::tools::SerialModulePayload(static_cast<uint16_t>(m + 1), module.model, module.parameters,
                                                      module.version));
      // Must record the index before the next statement increments it, or the loop below would
      // read a neighbouring variable as the status.
      statuses.emplace_back(next[2], module.library);
      io.Channel(kTypeUdint, next[2]++, 0, velmora::tools::SerialChannelPayload(module.status));
      for (const Channel& channel : module.channels) {
        const int table = channel.type == kTypeBool ? 0 : 2;
        io.Channel(channel.type, next[table]++, 0,
                   velmora::tools::SerialChannelPayload(channel.name, 0x400, channel.parameters));
      }
    }
  }
  // The sizes are known only after the loop has handed out the indices. The table above uses 8
  // BOOLs and 22 32-bit variables, so next ends at 9 and 23 and the first size arguments are 10
  // and 24.
  image.SetSizing(velmora::tools::ValueTable::k8Bit, static_cast<uint16_t>(next[0] + 1), next[0], 0)
      .SetSizing(velmora::tools::ValueTable::k32Bit, static_cast<uint16_t>(next[2] + 1), next[2], 0);
  velmora::IoBuilt built(io.BuildInto(image));
  void* root = velmora::IoDriverFindByName(built.vmdb, "Vada_TestIo");
  if (built.result != 0 || velmora::serialio::OpenSerialMasters(built.vmdb, root) != 0) {
    std::fprintf(stderr, "module_libraries_soak: the ports did not open\n");
    return 1;
  }
  // Exchanges run during these two seconds but are not counted, so modules whose first scans are
  // still under way do not show up as failures.
  const auto warm_up = Clock::now() + std::chrono::seconds(2);
  const auto end = warm_up + std::chrono::seconds(seconds);
  long resident_start = 0;
  long samples = 0;
  long failures = 0;
  double longest = 0;
  double total = 0;
  long calls = 0;
  // The tick advances by a fixed 10 ms, not from the time the work ended. After an exchange of 35
  // ms the next three ticks are already past, and sleep_until returns at once until the schedule
  // is caught up. 180 seconds give about 18000 measured cycles and, with nine modules, about
  // 162000 samples.
  for (auto tick = Clock::now(); tick < end; tick += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(tick);
    // Taken after the sleep, so a late wake-up does not count as exchange time.
    const auto start = Clock::now();
    velmora::serialio::ExchangeSerialMasters();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (tick < warm_up) continue;
    // Runs on the first measured cycle; the zero start value marks that no reading has been taken
    // yet.
    if (resident_start == 0) resident_start = ResidentKiB();
    longest = std::max(longest, us);
    total += us;
    ++calls;
    for (const auto& [index, library] : statuses) {
      const uint32_t status = *static_cast<uint32_t*>(velmora::VarAddress(built.vmdb, kTypeUdint, index));
      ++samples;
      if (status != 0) {
        ++failures;
        // Only the first five failures are printed, so a module that stays down does not flood
        // stderr; the later ones still count.
        if (failures <= 5) std::fprintf(stderr, "%s: status %u\n", library.c_str(), status);
      }
    }
  }
  velmora::serialio::CloseSerialMasters();
  std::printf("scans     %zu modules on %zu lines for %d s: %ld status samples, %ld showing a failure\n",
              statuses.size(), kLines.size(), seconds, samples, failures);
  // The end figure is read here, after the masters have been closed, whereas the start figure was
  // read with them open.
  std::printf("memory    resident %ld KiB after the warm-up, %ld KiB at the end\n", resident_start, ResidentKiB());
  std::printf("lock      cycle exchange: longest %.1f us, mean %.1f us over %ld cycles\n", longest,
              calls > 0 ? total / static_cast<double>(calls) : 0.0, calls);
  return failures == 0 ? 0 : 1;
}
