// What the redundancy layer costs a cycle: a 1 MiB VMDB whose cycle takes its
// copy for the partner at the start and waits at the end until the changed
// data has gone out, against the same cycle with the layer off; and the bytes
// a partner receives per cycle with unchanged and with changed data. The
// server's passes run on a pass thread as on the controller; the partner is a
// plain socket from the partner address that acknowledges each exchange, as
// a follower does.
//
// A plain program: bench_redundancy_exchange [cycles per case, default 500].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "kovsdk/kovsim_program_dir.h"
#include "foundation/os_thread.h"
#include "redundancy/pass_thread.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/system_world.h"
#include "supervisor/runtime_config.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmora;

std::atomic<uint64_t> exchanged_bytes{0};
std::atomic<uint64_t> exchanges{0};
std::atomic<bool> stop{false};

bool ReadExactly(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n != 0) {
    pollfd w{fd, POLLIN, 0};
    if (stop.load()) return false;
    if (poll(&w, 1, 100) <= 0) continue;
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void Partner(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_aton("127.0.0.2", &local.sin_addr);
  inet_aton("127.0.0.1", &remote.sin_addr);
  remote.sin_port = htons(port);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return;
  std::vector<uint8_t> piece(4096);
  char message[4];
  while (ReadExactly(fd, message, 4)) {
    if (message[2] == 'D') {
      uint64_t bytes = 4;
      for (;;) {
        uint8_t table = 0;
        if (!ReadExactly(fd, &table, 1)) break;
        ++bytes;
        if (table == 255) break;
        uint8_t head[8];
        ReadExactly(fd, head, 8);
        const uint32_t length = static_cast<uint32_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
        ReadExactly(fd, piece.data(), length);
        bytes += 8 + length;
      }
      exchanged_bytes += bytes;
      ++exchanges;
    }
    send(fd, "{SR}", 4, MSG_NOSIGNAL);
  }
  close(fd);
}

struct Result {
  double mean_us;
  double max_us;
  double bytes_per_exchange;
};

// The cycle's end as the runtime's cycle makes it: for data this cycle copied
// (after the first, whole exchange), polls of 10 ms until they went out or
// the send wait is over.
void CycleEnd(RedundancyServer* server, bool copied) {
  constexpr uint32_t kPollMs = 10;
  if (copied && !server->full_transfer.load()) {
    bool done = ExchangeDone(server);
    for (uint32_t waited = 0; !done && waited < kCycleSendWaitMs; waited += kPollMs) {
      SleepMs(kPollMs);
      done = ExchangeDone(server);
    }
    if (!done) ExchangeTimedOut(server);
  }
  ExchangeCycleEnded(server);
}

Result RunCycles(RedundancyServer* server, RoleFeed* feed, Vmdb* vmdb, int cycles, bool changed) {
  auto* values = VmdbTableAs<int32_t>(vmdb, kTable32Bit);
  const uint64_t bytes0 = exchanged_bytes.load(), exchanges0 = exchanges.load();
  double total = 0, longest = 0;
  std::vector<Observation> seen;
  for (int i = 0; i < cycles; ++i) {
    const auto t0 = Clock::now();
    const bool copied = server != nullptr && ExchangeCycleStart(server, vmdb, TickMs());
    if (changed) values[(i * 4099) % 262000] += 1;  // one value in a different piece each cycle
    if (server != nullptr) CycleEnd(server, copied);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    total += us;
    longest = std::max(longest, us);
    // What the server told the role machine, taken as the role thread takes it.
    if (feed != nullptr) feed->TakeAll(&seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const uint64_t n = exchanges.load() - exchanges0;
  return {total / cycles, longest, n == 0 ? 0.0 : double(exchanged_bytes.load() - bytes0) / double(n)};
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  SetTraceOutput(nullptr);
  const auto dir = std::filesystem::temp_directory_path() / ("bench_redundancy_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SetProgramDirectory(dir.c_str());
  RuntimeConfig config = DefaultRuntimeConfig();
  inet_aton("127.0.0.1", reinterpret_cast<in_addr*>(&config.lan1_address));
  std::ofstream(dir / "Config.bin", std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);
  LoadRuntimeConfig();

  VmdbTable tables[kVmdbTableCount]{};
  tables[kTableStatus] = {0, 0, 248, 0, 0, 1};
  tables[kTable32Bit] = {0, 1u << 20, 4, 0, 0, 0};  // 1 MiB of values
  Vmdb* vmdb = AllocateVmdb(ComputeVmdbSize(tables));
  std::memcpy(vmdb->tables, tables, sizeof tables);
  AssignVmdbAddresses(vmdb, VmdbSize(vmdb));

  const Result off = RunCycles(nullptr, nullptr, vmdb, cycles, true);

  SystemWorld world;
  RoleFeed feed;
  RedundancyServer* server = OpenRedundancyServer(&world, &feed, nullptr, 0);
  if (server == nullptr) {
    std::fprintf(stderr, "cannot open the redundancy server\n");
    return 1;
  }
  PassThread passes;
  passes.Start([server] { return ServerPass(server); }, kPriorityTimeCritical);
  AttachExchangeData(server, VmdbSize(vmdb), vmdb);
  SetServerRole(server, 'M');
  SetServerAppRunning(server, true);
  std::thread partner(Partner, RedundancyServerPort(server));
  while (!IsPartnerRunning(server)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first exchange sends everything: not measured.
  while (exchanges.load() == 0) RunCycles(server, &feed, vmdb, 1, false);
  RunCycles(server, &feed, vmdb, 5, false);
  const Result unchanged = RunCycles(server, &feed, vmdb, cycles, false);
  const Result changed = RunCycles(server, &feed, vmdb, cycles, true);
  stop = true;
  passes.Stop();
  CloseRedundancyServer(server);
  partner.join();
  FreeVmdb(vmdb);
  std::filesystem::remove_all(dir);

  std::printf("%-28s %12s %12s %10s %16s\n", "case (1 MiB VMDB)", "mean us", "max us", "ratio", "bytes/exchange");
  std::printf("%-28s %12.1f %12.1f %10s %16s\n", "layer off", off.mean_us, off.max_us, "1.00", "-");
  std::printf("%-28s %12.1f %12.1f %10.2f %16.0f\n", "layer on, unchanged data", unchanged.mean_us,
              unchanged.max_us, unchanged.mean_us / std::max(off.mean_us, 0.001), unchanged.bytes_per_exchange);
  std::printf("%-28s %12.1f %12.1f %10.2f %16.0f\n", "layer on, one value changed", changed.mean_us,
              changed.max_us, changed.mean_us / std::max(off.mean_us, 0.001), changed.bytes_per_exchange);
  return 0;
}
