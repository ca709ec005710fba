// The Modbus client as an application sees it:
// - the time one ExchangeModbusData takes over 2000 mappings (reads into
//   variables, writes into the data, 32-bit values, statuses), per cycle;
// - read round trips per second of one TCP connection driven at a 1 ms
//   cycle against the libmodbus server of tools/, beside a libmodbus
//   client's loop of the same reads against the same server.
// Usage: bench_modbus_client [seconds per phase] (default 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "built_vmdb.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/modbus_section_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/os_thread.h"
#include "foundation/type_code.h"
#include "modbus/modbus_client.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_services.h"
#include "workbench_client/child_process.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
constexpr int kMappings = 2000;
constexpr uint16_t kRegisters = 10;

std::vector<uint8_t> Image(const tools::ModbusSectionWriter& modbus) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  // The tables have to reach the highest variable number the mappings use: INTs go up to 1000,
  // DINTs up to 549.
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0)
      .SetSizing(tools::ValueTable::k16Bit, 1100, 1100, 0)
      .SetSizing(tools::ValueTable::k32Bit, 600, 600, 0);
  return modbus.BuildInto(b);
}

// The quantity is in registers and data_size in bytes, two per register, so 125 needs 250. A
// caller that changes one has to change the other, as RuntimeRoundTrips does for its 10 registers.
tools::ModbusRequestDesc Registers(uint16_t id, uint16_t function, uint16_t trigger, uint16_t period = 0) {
  tools::ModbusRequestDesc r;
  r.id = id;
  r.connection = 1;
  r.unit = 17;
  r.trigger = trigger;
  r.period = period;
  r.function = function;
  r.quantity = 125;
  r.data_size = 250;
  r.timeout = 1000;
  return r;
}

// Four requests of 125 registers; of the 2000 mappings, 1000 read INTs,
// 500 write INTs, 250 read DINTs from two registers, 250 show a status.
double ExchangeMicroseconds(double seconds) {
  tools::ModbusSectionWriter m;
  m.Connection(1, 502, "127.0.0.1");
  // Requests 1 and 2 read holding registers (function 3), 3 and 4 write them (function 16).
  for (uint16_t id = 1; id <= 4; ++id) m.Request(Registers(id, id <= 2 ? 3 : 16, id <= 2 ? 1 : 3));
  for (int i = 0; i < kMappings; ++i) {
    tools::ModbusMappingDesc map;
    if (i < 1000) {
      // The requests alternate in blocks of 125 mappings: i = 130 gives request 2, offset 5, INT
      // 131. Each of the 250 registers is read into four different INTs.
      map = {3, static_cast<uint16_t>(1 + i / 125 % 2), static_cast<uint16_t>(i % 125), 0, 0xFFFF, kTypeInt,
             static_cast<uint16_t>(1 + i), 0};
    } else if (i < 1500) {
      // The same pattern shifted to the write requests: i = 1130 gives request 4, offset 5 and INT
      // 131 again, so these mappings send INTs 1 to 500, which the first group also fills.
      map = {3, static_cast<uint16_t>(3 + i / 125 % 2), static_cast<uint16_t>(i % 125), 0, 0xFFFF, kTypeInt,
             static_cast<uint16_t>(1 + i - 1000), 1};
    } else if (i < 1750) {
      // A DINT takes two registers, so offsets are even and stop at 2 * 61 = 122; the last pair,
      // 122 and 123, stays inside the 125 registers.
      map = {3, 1, static_cast<uint16_t>(2 * (i % 62)), 0x8002, 0xFFFF, kTypeDint,
             static_cast<uint16_t>(1 + i - 1500), 0};
    } else {
      // Statuses go to DINTs 300 to 549, clear of DINTs 1 to 250 that the previous group fills.
      map = {3, 2, 0, 0, 0xFFFF, kTypeDint, static_cast<uint16_t>(300 + i - 1750), static_cast<uint16_t>(6)};
    }
    m.Mapping(map);
  }
  ModbusServices services;
  InstallNetworkServices(&services);
  double us = 0;
  {
    BuiltVmdb built(Image(m));
    const ModbusConfigHeader* config = GetModbusConfig(built.vmdb);
    // A mapping count other than 2000 would time a different amount of work, so the run ends here
    // instead of printing a figure.
    if (built.result != 0 || config == nullptr || config->mapping_count != kMappings) {
      std::fprintf(stderr, "bench_modbus_client: the image did not build\n");
      std::exit(1);
    }
    // This function opens no connection and runs no master cycle, so no reply can clear the flag;
    // it is cleared by hand for every request.
    for (uint32_t i = 0; i < config->request_count; ++i) {
      ModbusRecordAt<ModbusRequest>(built.vmdb, config->first_request, i)->no_data = 0;
    }
    long cycles = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      // The clock is read once per 100 exchanges to keep its cost out of the result. The last
      // batch may run past the end, which is why the division uses the time really spent.
      for (int k = 0; k < 100; ++k) ExchangeModbusData(built.vmdb);
      cycles += 100;
    }
    us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(cycles);
  }
  // The installed services are a local of this function, so they are taken out before it returns,
  // and only after the block above has destroyed the image's tables.
  InstallNetworkServices(nullptr);
  return us;
}

// Good replies per second of one connection whose read is always due, its
// cycle on absolute 1 ms deadlines.
double RuntimeRoundTrips(uint16_t port, double seconds) {
  tools::ModbusSectionWriter m;
  m.Connection(1, port, "127.0.0.1");
  tools::ModbusRequestDesc r = Registers(1, 3, 1, 0);
  r.quantity = kRegisters;
  r.data_size = 2 * kRegisters;
  m.Request(r);
  ModbusServices services;
  InstallNetworkServices(&services);
  double rate = 0;
  {
    BuiltVmdb built(Image(m));
    Vmdb* vmdb = built.vmdb;
    OpenModbusClients(vmdb);
    const ModbusConfigHeader* config = GetModbusConfig(vmdb);
    auto* request = ModbusRecordAt<ModbusRequest>(vmdb, config->first_request, 0);
    // Until the first reply: the connect.
    auto next = Clock::now();
    // Waits at most 5000 cycles, about 5 s. Without a reply the measurement still runs and its
    // rate comes out at or near 0.
    for (int i = 0; i < 5000 && request->good == 0; ++i) {
      ModbusMasterCycle(vmdb, TickMs());
      ExchangeModbusData(vmdb);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    // Replies that came while connecting are left out of the count.
    const uint16_t first = request->good;
    uint64_t replies = 0;
    uint16_t last = first;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    next = start;
    while (Clock::now() < end) {
      ModbusMasterCycle(vmdb, TickMs());
      ExchangeModbusData(vmdb);
      // The cast keeps the difference in 16 bits; a plain int would go negative at the wrap. From
      // 65535 to 1 it gives 2.
      replies += static_cast<uint16_t>(request->good - last);  // the count wraps past 0 to 1: close enough
      last = request->good;
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    rate = static_cast<double>(replies) / std::chrono::duration<double>(Clock::now() - start).count();
    // The clients work on the tables that built owns, so they are closed before it goes out of
    // scope.
    CloseModbusClients(vmdb);
  }
  InstallNetworkServices(nullptr);
  return rate;
}

// Runs the probe program for the given time and takes the count from its "ok N" line. A probe that
// cannot start or prints anything else counts as 0.
double LibmodbusRoundTrips(uint16_t port, double seconds) {
  const auto ms = static_cast<long>(seconds * 1000);
  const std::string command = std::string(MODBUS_PROBE) + " " + std::to_string(port) + " 17 loop 0 " +
                              std::to_string(kRegisters) + " " + std::to_string(ms);
  FILE* pipe = popen(command.c_str(), "r");
  long count = 0;
  if (pipe == nullptr || std::fscanf(pipe, "ok %ld", &count) != 1) count = 0;
  if (pipe != nullptr) pclose(pipe);
  return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const double us = ExchangeMicroseconds(seconds);
  std::printf("ExchangeModbusData over %d mappings: %.1f us per cycle\n", kMappings, us);

  // The server lives until main returns, and the two clients use it one after the other, so
  // neither takes time from the other.
  wbclient::ChildProcess server({MODBUS_SERVER, "--tcp", "0"});
  const std::string line = server.ReadLineStartingWith("tcp ");
  if (line.empty()) {
    std::fprintf(stderr, "bench_modbus_client: the libmodbus server did not start\n");
    return 1;
  }
  // The port follows the four characters of "tcp ": "tcp 40213" gives 40213.
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(4)));
  const double runtime = RuntimeRoundTrips(port, seconds);
  const double library = LibmodbusRoundTrips(port, seconds);
  std::printf("TCP reads of %u registers: %.0f round trips/s at a 1 ms cycle, libmodbus loop %.0f/s, ratio %.3f\n",
              kRegisters, runtime, library, library > 0 ? runtime / library : 0.0);
  return 0;
}
