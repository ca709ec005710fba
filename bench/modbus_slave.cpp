// The Modbus slave on the workbench port under load: reads of 125 holding
// registers, one request at a time per connection as mbpoll sends them, over
// 8 connections to the running main program, beside the cycle timing of its
// application (longest cycle and overruns) while idle and while loaded.
// Usage: bench_modbus_slave [seconds per phase] (default 3).
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/modbus_section_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConnections = 8;
constexpr uint16_t kRegisters = 125;
constexpr uint8_t kStatusTable = 0;
constexpr uint32_t kPeriodUs = 2000;

// A map of unit 5 with 200 holding registers; the program adds up a few
// hundred values each cycle so that a cycle has some length of its own.
wbclient::Bytes Application() {
  using velmora::tools::VmAssembler;
  velmora::tools::ModbusSectionWriter modbus;
  modbus.SlaveMap(1, 5, "Plant").Area(1, 1, 3, 0, 200);
  velmora::tools::CodeImageBuilder b;
  b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Load").SetPeriodUs(kPeriodUs);
  b.SetSizing(velmora::tools::ValueTable::kTime, 1, 0, 0).SetSizing(velmora::tools::ValueTable::k32Bit, 4, 3, 3);
  b.AddInitial32(2, 1);
  VmAssembler program;
  for (int i = 0; i < 300; ++i) program.Op("ADD.DINT", {1, 1, 2});
  b.AddProgram(program.Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return modbus.BuildInto(b.SetExtensionLevel(25));
}

struct Timing {
  uint32_t longest_us = 0;
  uint32_t overruns = 0;
};

// The cycle timing fields of the status table, as a workbench reads them.
bool ReadTiming(wbclient::TcpLink& link, Timing* timing) {
  const auto reply = link.Extended(wbclient::MemoryReadFrame(1, kStatusTable, 24, 12, 0));
  if (!reply || reply->status != 0 || reply->data.size() != 8 + 12) return false;
  const uint8_t* p = reply->data.data() + 8;
  auto u32 = [](const uint8_t* q) { return static_cast<uint32_t>(q[0] | q[1] << 8 | q[2] << 16 | q[3] << 24); };
  timing->longest_us = u32(p);
  timing->overruns = u32(p + 8);
  return true;
}

// One connection reading as fast as the replies come; the count of replies.
void Reader(uint16_t port, const std::atomic<bool>& stop, std::atomic<uint64_t>& replies) {
  wbclient::TcpLink link;
  if (!link.Connect(port)) return;
  uint16_t transaction = 0;
  const size_t reply_size = 6 + 3 + 2 * kRegisters;
  while (!stop.load(std::memory_order_relaxed)) {
    const wbclient::Bytes pdu{0x03, 0x00, 0x00, 0x00, static_cast<uint8_t>(kRegisters)};
    if (!link.Send(wbclient::MbapFrame(++transaction, 5, pdu))) return;
    if (link.ReceiveRaw(reply_size).size() != reply_size) return;
    replies.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path program =
      std::filesystem::absolute(argv[0]).parent_path().parent_path() / "program" / "Velmora";
  wbclient::RuntimeProcess runtime(program.string());
  runtime.WriteFile("j8.cod", Application());
  wbclient::TcpLink workbench;
  if (!runtime.Start() || !workbench.Connect(runtime.workbench_port())) {
    std::fprintf(stderr, "bench_modbus_slave: cannot run %s\n%s", program.c_str(), runtime.Log().c_str());
    return 1;
  }
  // Each phase runs on a freshly cold-started application, whose timing
  // starts from zero, so that both include the same start.
  Timing idle{};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ReadTiming(workbench, &idle);
  if (workbench.Status(wbclient::StartFrame(5, false, false, "Load")) != 0 ||
      workbench.Status(wbclient::StartFrame(6, false, false, "Load")) != 0) {
    std::fprintf(stderr, "bench_modbus_slave: the application did not start again\n");
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> replies{0};
  std::vector<std::thread> readers;
  const auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    readers.emplace_back(Reader, runtime.workbench_port(), std::cref(stop), std::ref(replies));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : readers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Timing loaded{};
  ReadTiming(workbench, &loaded);

  const double rate = static_cast<double>(replies.load()) / elapsed;
  std::printf("modbus_slave/read%u_x%d: %.0f requests/s (%.0f per connection)\n", kRegisters, kConnections, rate,
              rate / kConnections);
  std::printf("cycle %u us idle: longest %u us, %u overruns in %d s\n", kPeriodUs, idle.longest_us, idle.overruns,
              seconds);
  std::printf("cycle %u us loaded: longest %u us, %u overruns in %d s (longest loaded/idle %.2f)\n", kPeriodUs,
              loaded.longest_us, loaded.overruns, seconds,
              idle.longest_us != 0 ? static_cast<double>(loaded.longest_us) / idle.longest_us : 0.0);
  return 0;
}
