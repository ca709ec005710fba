// What the event server costs and delivers as a user sees it: an application
// with 256 public DINTs that all change every 10 ms cycle, eight event
// clients on loopback TCP acknowledging every frame, and the event work of
// each cycle (the variable scan and the server's poll) timed against the same
// cycle with no client connected.
//
// Prints one line per case: events delivered per second and the event work
// per cycle, then the ratio of the cycle cost with eight clients to none.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/public_variable_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "event_client/event_client.h"
#include "events/event_server.h"
#include "events/variable_events.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/trace_print.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kVariables = 256;
constexpr int kCycles = 300;  // 3 s of 10 ms cycles
constexpr auto kPeriod = std::chrono::milliseconds(10);

std::vector<uint8_t> Image() {
  tools::PublicVariableWriter section;
  for (uint16_t i = 1; i <= kVariables; ++i) section.Add({2, i, i});
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, kVariables + 1, kVariables + 1, 0);
  b.SetExtensionLevel(25).SetExtensionSection(4, section.Bytes());
  return b.Build();
}

struct Result {
  double events_per_second = 0;
  double work_us_per_cycle = 0;  // wall time, what the cycle sees on a busy machine
  double cpu_us_per_cycle = 0;   // the cycle thread's own processor time
};

double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

Result Run(int clients) {
  const std::vector<uint8_t> bytes = Image();
  const CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
  VmdbTable directory[kVmdbTableCount]{};
  if (SizeVmdbDirectory(image, directory) != 0) std::abort();
  Vmdb* vmdb = AllocateVmdb(ComputeVmdbSize(directory));
  std::memcpy(vmdb->tables, directory, sizeof directory);
  AssignVmdbAddresses(vmdb, VmdbSize(vmdb));
  if (BuildVmdb(image, vmdb, true, true) != 0) std::abort();

  EventServerConfig config{};
  config.queue_sizes[0] = 1024;
  config.queue_sizes[1] = config.queue_sizes[2] = config.queue_sizes[3] = 32000;
  auto* server = static_cast<EventServer*>(std::malloc(EventServerSize(&config)));
  if (EventServerOpen(server, &config) != 0) std::abort();
  const uint16_t port = EventServerLocalPort(server);

  std::atomic<bool> quit{false};
  std::atomic<uint64_t> received{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      evclient::Link link;
      if (!link.Connect(port)) std::abort();
      const auto options = evclient::RequestOptions().Mask(evclient::kMaskValues);
      link.Receive();  // hello
      link.Request(options);
      ++ready;
      while (!quit) {
        const auto frame = link.Receive(std::chrono::milliseconds(50));
        if (!frame) continue;
        received += frame->items.size();
        link.Request(options);
      }
    });
  }
  // Let every client connect and ask before the application starts.
  uint32_t tick = 0;
  while (ready < clients || CountEventClients(server) < clients) {
    EventServerPoll(server, tick);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 20; ++i) {
    EventServerPoll(server, tick);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ProducePublicVariables(image, vmdb, server);

  auto* values = static_cast<int32_t*>(VarAddress(vmdb, 2, 1));
  Clock::duration work{};
  double cpu_us = 0;
  const auto start = Clock::now();
  auto deadline = start;
  received = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (int i = 0; i < kVariables; ++i) ++values[i];
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuUs();
    VariableEventsCycle(vmdb, server);
    EventServerPoll(server, tick);
    cpu_us += ThreadCpuUs() - c0;
    work += Clock::now() - t0;
    tick += 10;
    deadline += kPeriod;
    std::this_thread::sleep_until(deadline);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result r;
  r.events_per_second = static_cast<double>(received.load()) / seconds;
  r.work_us_per_cycle = std::chrono::duration<double, std::micro>(work).count() / kCycles;
  r.cpu_us_per_cycle = cpu_us / kCycles;

  quit = true;
  for (std::thread& t : threads) t.join();
  EventServerClose(server);
  std::free(server);
  ReleaseAppHeap(vmdb);
  FreeVmdb(vmdb);
  return r;
}

}  // namespace

int main() {
  SetTraceOutput(nullptr);
  const Result none = Run(0);
  const Result eight = Run(8);
  for (const auto& [name, r] : {std::pair{"no clients", none}, std::pair{"8 clients", eight}}) {
    std::printf("events, 256 public DINTs changing every 10 ms, %s: %.0f events/s delivered, event work per cycle %.1f us"
                " (%.1f us processor)\n",
                name, r.events_per_second, r.work_us_per_cycle, r.cpu_us_per_cycle);
  }
  std::printf("events, cycle cost of 8 clients against none: %.1fx wall (+%.1f us per 10 ms cycle), %.1fx processor\n",
              none.work_us_per_cycle > 0 ? eight.work_us_per_cycle / none.work_us_per_cycle : 0.0,
              eight.work_us_per_cycle - none.work_us_per_cycle,
              none.cpu_us_per_cycle > 0 ? eight.cpu_us_per_cycle / none.cpu_us_per_cycle : 0.0);
  return 0;
}
