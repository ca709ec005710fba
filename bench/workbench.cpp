// The workbench server under load: the time to download a 1 MiB image in
// kinds 2, 3 and 4, and the round trip of a kind-21 request while all eight
// connections are busy. The server runs on its own thread as the runtime's
// main thread does; the download writes "j8.cod" piece by piece.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/program_dir.h"
#include "workbench/comm_server.h"
#include "workbench/workbench_services.h"
#include "workbench_client/workbench_client.h"

namespace {

using namespace velmora;

uint16_t PickPort() { return static_cast<uint16_t>(20000 + getpid() % 20000); }

class ServerThread {
 public:
  explicit ServerThread(uint16_t port) : server_(std::make_unique<CommServer>()) {
    char pattern[] = "/tmp/wbbench.XXXXXX";
    dir_ = mkdtemp(pattern);
    SetProgramDirectory(dir_.c_str());
    services_.CommServerOpen(server_.get(), CommServerConfig{port, 0, nullptr, 0}, nullptr);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ServerThread() {
    quit_ = true;
    thread_.join();
    services_.CommServerClose(server_.get());
    ResetProgramDirectory();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  void Loop() {
    while (!quit_) {
      services_.CommServerPoll(server_.get());
      int slot = 0;
      while (int kind = services_.CommServerNextRequest(server_.get(), &slot)) {
        services_.CommServerSendStatus(server_.get(), slot, Download(kind, slot));
        services_.CommServerReleaseRequest(server_.get(), slot);
      }
      std::this_thread::yield();
    }
  }
  uint16_t Download(int kind, int slot) {
    DownloadRequest request{};
    if (services_.ParseDownloadRequest(server_.get(), slot, &request) != 1) return 1;
    const std::string path = ProgramPath("j8.cod");
    std::ofstream out(path, std::ios::binary | (kind == kKindDownloadBegin ? std::ios::trunc : std::ios::app));
    if (kind == kKindDownloadData) {
      if (request.length > request.data_size) return 1;
      out.write(reinterpret_cast<const char*>(request.data), request.length);
    }
    return out ? 0 : 1;
  }

  WorkbenchServices services_;
  std::unique_ptr<CommServer> server_;
  std::string dir_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

void BM_Download1MiB(benchmark::State& state) {
  const uint16_t port = PickPort();
  ServerThread server(port);
  wbclient::TcpLink link;
  if (!link.Connect(port)) {
    state.SkipWithError("cannot connect");
    return;
  }
  const wbclient::Bytes image(1 << 20, 0x3C);
  for (auto _ : state) {
    const auto status = link.Download(1, "Bench", image, 1000);
    if (!status || *status != 0) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_Download1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AliveRoundTripEightBusy(benchmark::State& state) {
  const uint16_t port = static_cast<uint16_t>(PickPort() + 1);
  ServerThread server(port);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 7; ++i) {
    busy.emplace_back([&] {
      wbclient::TcpLink link;
      if (!link.Connect(port)) return;
      while (!stop) link.Request(wbclient::AliveFrame());
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wbclient::TcpLink link;
  if (!link.Connect(port)) {
    state.SkipWithError("cannot connect");
  } else {
    const wbclient::Bytes frame = wbclient::AliveFrame();
    for (auto _ : state) {
      const auto status = link.Status(frame);
      if (!status || *status != 0) state.SkipWithError("no reply");
    }
  }
  stop = true;
  for (auto& t : busy) t.join();
}
BENCHMARK(BM_AliveRoundTripEightBusy)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
