// The Modbus slave on the workbench port of the running main program:
//   1. beside libmodbus's own TCP server (libmodbus_server/, built here),
//      with the same client in the same run: reads of 100 holding registers,
//      one request at a time per connection, over one connection and over
//      eight. The two servers take turns for several rounds; each case prints
//      the median rate of each and the median of the rounds' ratios, judged
//      against the goal of at least libmodbus's rate.
//   2. the cycle timing of the application (longest cycle and overruns) while
//      idle and while eight connections read 125 registers as fast as the
//      replies come.
// Usage: bench_modbus_slave [seconds per phase of part 2] (default 3).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
constexpr uint16_t kLoadRegisters = 125;
constexpr uint16_t kCompareRegisters = 100;
constexpr int kRounds = 7;
constexpr double kTurnSeconds = 1.0;
constexpr uint8_t kUnit = 5;
constexpr uint8_t kStatusTable = 0;
constexpr uint32_t kPeriodUs = 2000;

// A map of unit 5 with 200 holding registers; the program adds up a few
// hundred values each cycle so that a cycle has some length of its own.
wbclient::Bytes Application() {
  using velmora::tools::VmAssembler;
  velmora::tools::ModbusSectionWriter modbus;
  modbus.SlaveMap(1, kUnit, "Plant").Area(1, 1, 3, 0, 200);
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

// A cold start of the application, over a link of its own that is gone
// (on the server's side too) when this returns.
bool Restart(uint16_t port) {
  bool started = false;
  {
    wbclient::TcpLink link;
    started = link.Connect(port) && link.Status(wbclient::StartFrame(5, false, false, "Load")) == 0 &&
              link.Status(wbclient::StartFrame(6, false, false, "Load")) == 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return started;
}

// The cycle timing, over a link of its own.
bool ReadTimingOnce(uint16_t port, Timing* timing) {
  wbclient::TcpLink link;
  const bool read = link.Connect(port) && ReadTiming(link, timing);
  link.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return read;
}

// The client of every measurement: a blocking socket, one read request of
// function 3 at a time, the whole reply read before the next request.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Read(uint16_t registers) {
    if (fd_ < 0) return false;
    ++transaction_;
    const uint8_t request[12] = {static_cast<uint8_t>(transaction_ >> 8), static_cast<uint8_t>(transaction_), 0, 0, 0, 6,
                                 kUnit, 3, 0, 0, static_cast<uint8_t>(registers >> 8), static_cast<uint8_t>(registers)};
    if (send(fd_, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    const size_t expected = 9 + 2u * registers;
    uint8_t reply[9 + 2 * 125];
    size_t got = 0;
    while (got < expected) {
      const ssize_t n = recv(fd_, reply + got, expected - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    // A reply to this request: the transaction, the function and the byte count.
    return reply[0] == request[0] && reply[1] == request[1] && reply[7] == 3 && reply[8] == 2 * registers;
  }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint16_t transaction_ = 0;
};

// Replies per second from `connections` clients reading as fast as the
// replies come, for `seconds`; 0 when a client fails.
double ReadRate(uint16_t port, int connections, uint16_t registers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> replies{0};
  std::vector<std::thread> readers;
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    readers.emplace_back([&] {
      Client client(port);
      while (!stop.load(std::memory_order_relaxed)) {
        if (!client.Read(registers)) {
          failed = true;
          return;
        }
        replies.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : readers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The closed connections gone on the server's side before the next turn
  // connects: the runtime keeps eight slots and refuses a ninth connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return failed ? 0 : static_cast<double>(replies.load()) / elapsed;
}

// libmodbus's server as a child process; its port once it listens.
class LibmodbusServer {
 public:
  explicit LibmodbusServer(const std::filesystem::path& program) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    unsigned port = 0;
    if (from != nullptr && std::fscanf(from, "port %u", &port) == 1) port_ = static_cast<uint16_t>(port);
    if (from != nullptr) std::fclose(from);
  }
  ~LibmodbusServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  LibmodbusServer(const LibmodbusServer&) = delete;
  LibmodbusServer& operator=(const LibmodbusServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Part 1: the two servers take turns, one connection and eight.
void CompareWithLibmodbus(uint16_t runtime_port, uint16_t libmodbus_port) {
  std::printf("modbus_slave against libmodbus's server, %u-register reads, %d rounds of %.0f s each, medians:\n",
              kCompareRegisters, kRounds, kTurnSeconds);
  for (int connections : {1, kConnections}) {
    std::vector<double> ours, theirs, ratios;
    for (int round = 0; round < kRounds; ++round) {
      // Alternate which goes first, so neither always follows the other.
      const bool ours_first = round % 2 == 0;
      double a = 0, b = 0;
      if (ours_first) a = ReadRate(runtime_port, connections, kCompareRegisters, kTurnSeconds);
      b = ReadRate(libmodbus_port, connections, kCompareRegisters, kTurnSeconds);
      if (!ours_first) a = ReadRate(runtime_port, connections, kCompareRegisters, kTurnSeconds);
      ours.push_back(a);
      theirs.push_back(b);
      if (a > 0 && b > 0) ratios.push_back(a / b);
    }
    const double ratio = Median(ratios);
    std::printf("read%u_x%d  runtime %7.0f/s  libmodbus %7.0f/s | /libmodbus %5.2f  goal >= 1.00: %s\n",
                kCompareRegisters, connections, Median(ours), Median(theirs), ratio,
                ratios.size() != static_cast<size_t>(kRounds) ? "n/a (a client failed)"
                                                              : (ratio >= 1.0 ? "met" : "MISSED"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path self = std::filesystem::weakly_canonical(std::filesystem::absolute(argv[0]));
  const std::filesystem::path program = self.parent_path().parent_path() / "program" / "Velmora";
  wbclient::RuntimeProcess runtime(program.string());
  runtime.WriteFile("j8.cod", Application());
  if (!runtime.Start()) {
    std::fprintf(stderr, "bench_modbus_slave: cannot run %s\n%s", program.c_str(), runtime.Log().c_str());
    return 1;
  }
  const LibmodbusServer libmodbus(self.parent_path() / "libmodbus_tcp_server");
  if (libmodbus.port() == 0) {
    std::fprintf(stderr, "bench_modbus_slave: libmodbus's server did not start\n");
  } else {
    CompareWithLibmodbus(runtime.workbench_port(), libmodbus.port());
  }

  // Part 2. Each phase runs on a freshly cold-started application, whose
  // timing starts from zero, so that both include the same start. Every
  // workbench exchange has a link of its own, closed before the readers
  // connect: the eight of them take every slot the runtime has.
  const uint16_t port = runtime.workbench_port();
  Timing idle{};
  if (!Restart(port)) {
    std::fprintf(stderr, "bench_modbus_slave: the application did not start again\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  if (!ReadTimingOnce(port, &idle) || !Restart(port)) {
    std::fprintf(stderr, "bench_modbus_slave: the application did not start again\n");
    return 1;
  }
  const double rate = ReadRate(runtime.workbench_port(), kConnections, kLoadRegisters, seconds);
  Timing loaded{};
  ReadTimingOnce(port, &loaded);
  std::printf("modbus_slave/read%u_x%d: %.0f requests/s (%.0f per connection)\n", kLoadRegisters, kConnections, rate,
              rate / kConnections);
  std::printf("cycle %u us idle: longest %u us, %u overruns in %d s\n", kPeriodUs, idle.longest_us, idle.overruns,
              seconds);
  std::printf("cycle %u us loaded: longest %u us, %u overruns in %d s (longest loaded/idle %.2f)\n", kPeriodUs,
              loaded.longest_us, loaded.overruns, seconds,
              idle.longest_us != 0 ? static_cast<double>(loaded.longest_us) / idle.longest_us : 0.0);
  return 0;
}
