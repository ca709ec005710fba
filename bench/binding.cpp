// What network variable binding costs and how late values arrive, as a user
// sees it: four producer applications with 250 public DINTs each (an event
// server publishes at most 256) behind their event servers and a consumer
// binding all 1000, in one process over loopback TCP; each cycle the
// producers' event work, then the consumer's BindingCycle.
//
// Prints one line per case: the BindingCycle time per full frame taken (all
// 1000 values changed at once), and the delay in 10 ms cycles from the
// producers' change to the consumer's variables, for one changed value and
// for all 1000.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "binding/binding.h"
#include "binding/binding_services.h"
#include "codeimage/binding_section_writer.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/public_variable_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "events/event_server.h"
#include "events/variable_events.h"
#include "foundation/tests/built_vmdb.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kProducers = 4;
constexpr uint16_t kPerProducer = 250;
constexpr uint16_t kVariables = kProducers * kPerProducer;
constexpr auto kPeriod = std::chrono::milliseconds(10);

tools::CodeImageBuilder Dints() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, kVariables + 1, kVariables + 1, 0);
  return b.SetExtensionLevel(25);
}

uint16_t Index(uint16_t producer, uint16_t key) { return static_cast<uint16_t>(producer * kPerProducer + key); }

// Producer p publishes its DINTs p·250+1 to (p+1)·250 under keys 1 to 250.
std::vector<uint8_t> ProducerImage(uint16_t p) {
  tools::PublicVariableWriter section;
  for (uint16_t key = 1; key <= kPerProducer; ++key) section.Add({kTypeDint, Index(p, key), key});
  return Dints().SetExtensionSection(4, section.Bytes()).Build();
}

// The consumer's DINT i is bound to the producers' DINT i.
std::vector<uint8_t> ConsumerImage(const uint16_t (&ports)[kProducers]) {
  tools::BindingSectionWriter binding;
  for (uint16_t p = 0; p < kProducers; ++p) {
    binding.Producer("127.0.0.1", ports[p]);
    for (uint16_t key = 1; key <= kPerProducer; ++key) binding.Bind(kTypeDint, 1, Index(p, key), key);
  }
  return binding.BuildInto(Dints());
}

double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct FrameTally {
  long frames = 0;
  long bytes = 0;
  long items = 0;
  double wall_us = 0;
  double cpu_us = 0;
};

class Link {
 public:
  Link() {
    SetTraceOutput(nullptr);
    InstallNetworkServices(&services_);
    EventServerConfig config{};
    config.queue_sizes[0] = 1024;
    config.queue_sizes[1] = config.queue_sizes[2] = config.queue_sizes[3] = 32000;
    uint16_t ports[kProducers];
    for (uint16_t p = 0; p < kProducers; ++p) {
      servers_[p] = static_cast<EventServer*>(std::malloc(EventServerSize(&config)));
      if (EventServerOpen(servers_[p], &config) != 0) Fail("an event server did not open");
      ports[p] = EventServerLocalPort(servers_[p]);
      producers_[p] = std::make_unique<BuiltVmdb>(ProducerImage(p));
      Check(*producers_[p]);
      if (ProducePublicVariables(producers_[p]->image(), producers_[p]->vmdb, servers_[p]) != 0) {
        Fail("a public variable was refused");
      }
    }
    consumer_ = std::make_unique<BuiltVmdb>(ConsumerImage(ports));
    Check(*consumer_);
    OpenBindingConnections(consumer_->vmdb);
    // Connected, the hellos answered and every initial value taken.
    for (int i = 0; i < 200; ++i) Cycle();
    if (!AllEqual(0)) Fail("the initial values did not arrive");
  }
  ~Link() {
    CloseBindingConnections(consumer_->vmdb);
    for (EventServer* server : servers_) {
      EventServerClose(server);
      std::free(server);
    }
    InstallNetworkServices(nullptr);
  }

  // Every producer's DINTs, or only the first producer's first.
  void Produce(int32_t value) const {
    for (uint16_t p = 0; p < kProducers; ++p) {
      auto* first = static_cast<int32_t*>(VarAddress(producers_[p]->vmdb, kTypeDint, Index(p, 1)));
      std::fill(first, first + kPerProducer, value);
    }
  }
  void ProduceOne(int32_t value) const { *static_cast<int32_t*>(VarAddress(producers_[0]->vmdb, kTypeDint, 1)) = value; }

  bool AllEqual(int32_t value) const {
    const auto* v = static_cast<const int32_t*>(VarAddress(consumer_->vmdb, kTypeDint, 1));
    return std::all_of(v, v + kVariables, [&](int32_t x) { return x == value; });
  }
  bool FirstEquals(int32_t value) const {
    return *static_cast<const int32_t*>(VarAddress(consumer_->vmdb, kTypeDint, 1)) == value;
  }

  // One cycle of the producers and the consumer; the frames the consumer took
  // go into the tally with the BindingCycle's time.
  void Cycle(FrameTally* tally = nullptr) {
    for (uint16_t p = 0; p < kProducers; ++p) {
      VariableEventsCycle(producers_[p]->vmdb, servers_[p]);
      EventServerPoll(servers_[p], tick_);
    }
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuUs();
    BindingCycle(consumer_->vmdb, tick_);
    const double cpu_us = ThreadCpuUs() - c0;
    const double wall_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    tick_ += 10;
    if (tally == nullptr) return;
    // A frame taken leaves the timer cleared for the next one, and its bytes
    // in the buffer.
    int frames = 0;
    const BindingTables t = GetBindingTables(consumer_->vmdb);
    for (uint32_t i = 0; i < t.connection_count; ++i) {
      const BindingConnection& c = t.connections[i];
      if (c.state != kBindingReceiving || c.timer != 0) continue;
      ++frames;
      tally->bytes += (c.buffer[2] << 8 | c.buffer[3]) + 4;
      tally->items += c.buffer[5];
    }
    if (frames == 0) return;
    tally->frames += frames;
    tally->wall_us += wall_us;
    tally->cpu_us += cpu_us;
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "binding: %s\n", what);
    std::exit(1);
  }
  static void Check(const BuiltVmdb& built) {
    if (built.vmdb == nullptr || built.sizing != 0 || built.result != 0) Fail("an image did not build");
  }

  BindingServices services_;
  EventServer* servers_[kProducers]{};
  std::unique_ptr<BuiltVmdb> producers_[kProducers];
  std::unique_ptr<BuiltVmdb> consumer_;
  uint32_t tick_ = 1;
};

// All 1000 values change; cycles without waiting until the consumer has them.
void FrameCost(Link& link) {
  constexpr int kRounds = 200;
  FrameTally tally;
  for (int32_t round = 1; round <= kRounds; ++round) {
    link.Produce(round * 1000);
    for (int i = 0; i < 1000 && !link.AllEqual(round * 1000); ++i) link.Cycle(&tally);
  }
  const double n = tally.frames > 0 ? static_cast<double>(tally.frames) : 1.0;
  std::printf("binding, 1000 bound DINTs from 4 producers, full frames: %.1f us per BindingCycle per frame"
              " (%.1f us processor); %.1f frames of %.0f bytes (%.1f values) for 1000 values\n",
              tally.wall_us / n, tally.cpu_us / n, static_cast<double>(tally.frames) / kRounds,
              static_cast<double>(tally.bytes) / n, static_cast<double>(tally.items) / n);
}

// The producers change one value or all of them, then run at a 10 ms period;
// the delay is counted in cycles until the consumer holds the change.
void Delay(Link& link, bool all) {
  constexpr int kChanges = 20;
  constexpr int kSpacing = 30;
  long total = 0;
  int worst = 0;
  auto deadline = Clock::now();
  auto cycle = [&] {
    link.Cycle();
    deadline += kPeriod;
    std::this_thread::sleep_until(deadline);
  };
  for (int32_t change = 1; change <= kChanges; ++change) {
    const int32_t value = -change - (all ? 1000 : 0);
    if (all) {
      link.Produce(value);
    } else {
      link.ProduceOne(value);
    }
    int cycles = 0;
    while (cycles < kSpacing && !(all ? link.AllEqual(value) : link.FirstEquals(value))) {
      cycle();
      ++cycles;
    }
    total += cycles;
    worst = std::max(worst, cycles);
    for (int rest = cycles; rest < kSpacing; ++rest) cycle();
  }
  std::printf("binding, producer to consumer at a 10 ms period, %s: %.1f cycles on average, %d at most\n",
              all ? "all 1000 values changed" : "one value changed", static_cast<double>(total) / kChanges, worst);
}

}  // namespace

int main() {
  Link link;
  FrameCost(link);
  Delay(link, false);
  Delay(link, true);
  return 0;
}
