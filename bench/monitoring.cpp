// Monitoring as a workbench sees it: the round trip of an information query
// that fills the whole 1022-byte budget beside that of a connection check,
// both while seven other connections keep the server busy (eight in all);
// and the cost per application cycle of the signal recorder sampling eight
// BOOLs. The server runs on its own thread and answers kind-1 requests under
// a lock around the VMDB, as the runtime's main thread does.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codeimage/monitor_sample_image.h"
#include "foundation/byte_order.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "time_collector.h"
#include "workbench/comm_server.h"
#include "workbench/signal_recorder.h"
#include "workbench/workbench_services.h"
#include "workbench_client/monitoring.h"
#include "workbench_client/workbench_client.h"

namespace {

using namespace velmora;
namespace monitor = tools::monitor;

// Turns the sample image into a VMDB for one benchmark run and owns both. A failed build does not
// throw: callers must check ok() before they use vmdb().
class MonitoredApp {
 public:
  MonitoredApp() : image_(monitor::MonitorApp().Build()) {
    const CodeImage code{image_.data(), static_cast<uint32_t>(image_.size())};
    // The directory is first worked out on the stack, because the size of the block to allocate
    // depends on it. It is then copied into the block, and only after that can addresses be
    // assigned and the contents built.
    VmdbTable directory[kVmdbTableCount]{};
    SizeVmdbDirectory(code, directory);
    vmdb_ = AllocateVmdb(ComputeVmdbSize(directory));
    std::memcpy(vmdb_->tables, directory, sizeof directory);
    AssignVmdbAddresses(vmdb_, VmdbSize(vmdb_));
    ok_ = BuildVmdb(code, vmdb_, false, false) == 0;
  }
  ~MonitoredApp() {
    // The application heap is reached through the VMDB, so it has to go before the block itself is
    // freed.
    ReleaseAppHeap(vmdb_);
    FreeVmdb(vmdb_);
  }
  bool ok() const { return ok_; }
  Vmdb* vmdb() { return vmdb_; }

 private:
  // CodeImage only points at these bytes, so they are kept in a member and last as long as the
  // VMDB built from them.
  std::vector<uint8_t> image_;
  Vmdb* vmdb_ = nullptr;
  bool ok_ = false;
};

// Serves one VMDB from its own thread between construction and destruction. It only borrows the
// VMDB, which must outlive it.
class ServerThread {
 public:
  explicit ServerThread(Vmdb* vmdb) : vmdb_(vmdb), server_(std::make_unique<CommServer>()) {
    port_ = wbclient::FreePort(SOCK_STREAM);
    services_.CommServerOpen(server_.get(), CommServerConfig{port_, 0, nullptr, 0}, nullptr);
    // Started last, when the server is open and the other members are initialised, since Loop uses
    // them at once.
    thread_ = std::thread([this] { Loop(); });
  }
  ~ServerThread() {
    // The loop has to end before the server is closed; closing it first would pull it away from a
    // poll still running on the other thread.
    quit_ = true;
    thread_.join();
    services_.CommServerClose(server_.get());
  }
  uint16_t port() const { return port_; }

 private:
  // Each pass polls the sockets once, then answers requests until CommServerNextRequest returns 0.
  void Loop() {
    while (!quit_) {
      services_.CommServerPoll(server_.get(), nullptr);
      int slot = 0;
      while (int kind = services_.CommServerNextRequest(server_.get(), &slot)) {
        const uint8_t* request = services_.CommServerExtendedRequest(server_.get(), slot);
        uint8_t* reply = services_.CommServerExtendedReply(server_.get(), slot);
        if (kind == kKindExtended && request != nullptr && reply != nullptr) {
          // Held while the request is handled and its reply sent. No other thread takes this lock
          // here, so the round trip includes an uncontended lock.
          std::lock_guard<std::mutex> lock(vmdb_lock_);
          services_.CommServerSendDataReply(server_.get(), slot, services_.HandleExtendedRequest(vmdb_, request, reply));
        } else {
          services_.CommServerSendStatus(server_.get(), slot, 1);
        }
        // Reached after a data reply and after a status reply alike, so that the slot is given
        // back either way.
        services_.CommServerReleaseRequest(server_.get(), slot);
      }
      // Yields instead of sleeping, so no sleep interval adds to the measured round trip.
      std::this_thread::yield();
    }
  }

  Vmdb* vmdb_;
  WorkbenchServices services_;
  std::unique_ptr<CommServer> server_;
  uint16_t port_ = 0;
  std::mutex vmdb_lock_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The sample export (925 bytes with its header) and 19 values of 5 bytes:
// 1020 of the 1022 bytes.
wbclient::Bytes FullBudgetQuery() {
  std::vector<wbclient::InfoItem> items{{27, 0}};
  // 925 + 19 * 5 = 1020; a twentieth value would make 1025 and pass the budget of 1022.
  for (int i = 0; i < 19; ++i) items.emplace_back(9, monitor::kByte);
  return wbclient::InfoQueryFrame(1, items);
}

// Times one connection's requests while seven others load the server. The application is declared
// before the server, so the server thread is joined before the VMDB goes away. A reply of another
// size than expected_size counts as an error.
void RoundTripBesideSevenBusy(benchmark::State& state, const wbclient::Bytes& frame, size_t expected_size) {
  MonitoredApp app;
  if (!app.ok()) {
    state.SkipWithError("the monitoring application does not build");
    return;
  }
  ServerThread server(app.vmdb());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 7; ++i) {
    // i is captured by value because the loop goes on changing it. Even numbers 0, 2, 4 and 6 send
    // the full query, and 1, 3 and 5 the connection check.
    busy.emplace_back([&, i] {
      wbclient::TcpLink link;
      if (!link.Connect(server.port())) return;
      // Half of them query, half check the connection, without pause.
      const wbclient::Bytes load = i % 2 == 0 ? FullBudgetQuery() : wbclient::ConnectionCheckFrame(2, monitor::kKey);
      while (!stop) link.Request(load);
    });
  }
  // Gives the seven threads time to connect and build up load before the first timed request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wbclient::TcpLink link;
  // A failed connection does not return early, because the busy threads must still be stopped and
  // joined below.
  if (!link.Connect(server.port())) {
    state.SkipWithError("cannot connect");
  } else {
    for (auto _ : state) {
      const auto reply = link.Extended(frame);
      if (!reply || reply->status != 0 || reply->data.size() != expected_size) state.SkipWithError("bad reply");
    }
  }
  stop = true;
  // The threads hold references to stop and server, so they must end before those locals are
  // destroyed.
  for (auto& t : busy) t.join();
}

void BM_ConnectionCheck(benchmark::State& state) {
  RoundTripBesideSevenBusy(state, wbclient::ConnectionCheckFrame(1, monitor::kKey), 6);
}
// Wall time is what counts, as the measuring thread mostly waits for the server. UseRealTime also
// appends /real_time to the name, which main relies on for its lookup.
BENCHMARK(BM_ConnectionCheck)->Name("roundtrip/check")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FullBudgetQuery(benchmark::State& state) {
  RoundTripBesideSevenBusy(state, FullBudgetQuery(), 1 + 1020);
}
BENCHMARK(BM_FullBudgetQuery)->Name("roundtrip/query")->Unit(benchmark::kMicrosecond)->UseRealTime();

// One sampling step per iteration, the stamp moving as a 10 ms cycle's does.
void SampleCycles(benchmark::State& state, uint16_t signals) {
  MonitoredApp app;
  if (!app.ok()) {
    state.SkipWithError("the monitoring application does not build");
    return;
  }
  Vmdb* vmdb = app.vmdb();
  // Eight header words, the last being the signal count, followed by one word per signal: 16 words
  // or 32 bytes for eight signals, and 16 bytes for none.
  std::vector<uint16_t> words{kRecorderConfigured | kRecorderStartAtOnce, 0, 0, 0, 0, 0, 0, signals};
  // The indices run from 1 to 7 and then start over, so the eighth signal is variable 1 again.
  for (uint16_t k = 0; k < signals; ++k) words.push_back(static_cast<uint16_t>(1 + k % 7));
  std::vector<uint8_t> bytes(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) StoreU16(bytes.data() + 2 * i, words[i]);
  ConfigureSignalRecorder(vmdb, bytes.data());
  VmdbStatus* status = GetVmdbStatus(vmdb);
  uint8_t* bools = VmdbTableData(vmdb, kTable8Bit);
  for (auto _ : state) {
    status->cycle_stamp += 10;
    // Flips the BOOL that the first and eighth signals name, so the sampled data changes on each
    // step.
    bools[1] ^= 1;
    SampleSignalRecorder(vmdb);
  }
  benchmark::DoNotOptimize(GetSignalRecorder(vmdb)->samples[0]);
}

void BM_SampleEight(benchmark::State& state) { SampleCycles(state, 8); }
BENCHMARK(BM_SampleEight)->Name("recorder/eight");

// The baseline: the same loop without signals, so its time also holds the stamp and toggle above.
void BM_SampleNone(benchmark::State& state) { SampleCycles(state, 0); }
BENCHMARK(BM_SampleNone)->Name("recorder/none");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double check = collector.times["roundtrip/check/real_time"];
  const double query = collector.times["roundtrip/query/real_time"];
  const double eight = collector.times["recorder/eight"];
  const double none = collector.times["recorder/none"];
  std::printf("\nfull-budget query round trip %.1f us, connection check %.1f us, ratio %.2f (8 connections busy)\n",
              query, check, check > 0 ? query / check : 0.0);
  // A 10 ms cycle is 1e7 ns, so ns / 1e7 * 100 is ns / 1e5: 50 ns print as 0.0005%.
  std::printf("sampling eight signals %.1f ns per cycle (%.4f%% of a 10 ms cycle), %.2f x an empty sample\n",
              eight, eight / 1e5, none > 0 ? eight / none : 0.0);
  benchmark::Shutdown();
  return 0;
}
