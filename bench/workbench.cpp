// The workbench as a user sees it, against the real main program started as
// its own process: the processor time the runtime takes while nobody talks
// to it, memory-read round trips from one workbench, and the download of a
// 1 MiB application for an online change (download begin, 1000-byte pieces,
// end, which checks that the image builds). One line per case with its goal
// and the ratio against it.
//
// The idle processor time is set beside the machine's own cost of the same
// wake-ups: a bare poll loop with the 10 ms time-out, timed at the same
// moment; where strace is installed, the runtime's system calls a second
// (and those that fail) are counted as well.
//
// A plain program: bench_workbench [seconds per timed case, default 5].
#include <dirent.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kTable32Bit = 3;
constexpr size_t kDownloadBytes = 1 << 20;
constexpr size_t kPiece = 1000;
constexpr double kReadsGoal = 5000.0;   // round trips a second, at least
constexpr double kDownloadGoal = 1.0;   // seconds, well under
constexpr int kLongestWaitMs = 10;
// Near zero: little more than the machine takes for the wake-ups of the
// longest wait alone.
constexpr double kIdleGoal = 1.5;  // against the bare poll loop, at most

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A counter that takes online changes (change keys fixed). The large version
// carries programs of additions up to 1 MiB of image, all of them run each
// cycle, as an application of that size would.
wbclient::Bytes Counter(size_t at_least = 0) {
  using velmora::tools::VmAssembler;
  VmAssembler filler;
  for (int i = 0; i < 7000; ++i) filler.Op("ADD.DINT", {3, 3, 2});
  const std::vector<uint8_t> code = filler.Op("END").Bytes();
  const auto build = [&](size_t fillers) {
    velmora::tools::CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    b.SetName("Counter").SetChangeKeys(0x11, 0x22);
    b.SetSizing(velmora::tools::ValueTable::kTime, 1, 0, 0).SetSizing(velmora::tools::ValueTable::k32Bit, 8, 5, 5);
    b.AddInitial32(2, 1);
    std::vector<uint16_t> programs{b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes())};
    for (size_t i = 0; i < fillers; ++i) programs.push_back(b.AddProgram(code));
    return b.AddProgramList("@@C", programs).SetExtensionLevel(25).Build();
  };
  const wbclient::Bytes small = build(0);
  return small.size() >= at_least ? small : build((at_least - small.size() + code.size() - 1) / code.size());
}

// Processor time of every thread of the process so far, in seconds, and the
// times its threads went to sleep of their own accord (their wake-ups).
struct Usage {
  double cpu = 0;
  uint64_t wakeups = 0;
};

Usage UsageOf(pid_t pid) {
  Usage usage;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return usage;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    uint64_t ns = 0;
    if (std::ifstream(task + "/schedstat") >> ns) usage.cpu += static_cast<double>(ns) * 1e-9;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) usage.wakeups += std::strtoull(line.c_str() + 24, nullptr, 10);
    }
  }
  closedir(dir);
  return usage;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// System calls a second and failed ones, as strace counts them ("" without strace).
std::string SyscallRate(pid_t pid, int seconds) {
  const std::string command = "timeout -s INT " + std::to_string(seconds) + " strace -c -f -p " +
                              std::to_string(pid) + " 2>&1 | grep ' total$'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {0};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  double share = 0, total = 0, per_call = 0, calls = 0, errors = 0;
  if (!got || std::sscanf(line, "%lf %lf %lf %lf %lf", &share, &total, &per_call, &calls, &errors) != 5) return "";
  char text[96];
  std::snprintf(text, sizeof text, ", %.0f system calls/s (%.0f failed)", calls / seconds, errors / seconds);
  return text;
}

// `wakers`: threads of the runtime that wake every 10 ms by design (the main
// thread's longest wait; the cycle thread of an application with that period).
void IdleCase(const char* name, pid_t pid, int seconds, int wakers) {
  const std::string syscalls = SyscallRate(pid, seconds);
  const Usage before = UsageOf(pid);
  const auto start = Clock::now();
  double floor = 0;
  std::thread bare([&] {
    const double cpu = ThreadCpuSeconds();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) poll(nullptr, 0, kLongestWaitMs);
    floor = (ThreadCpuSeconds() - cpu) / Seconds(Clock::now() - start);
  });
  bare.join();
  const Usage after = UsageOf(pid);
  const double elapsed = Seconds(Clock::now() - start);
  const double share = (after.cpu - before.cpu) / elapsed;
  const double ratio = floor > 0 ? share / (wakers * floor) : 0;
  std::printf("%-30s %7.3f %% of a core, %4.0f wake-ups/s%s; bare %d ms poll loop %.3f %% | /(%d x bare) %5.2f  goal <= %.1f: %s\n",
              name, 100 * share, static_cast<double>(after.wakeups - before.wakeups) / elapsed, syscalls.c_str(),
              kLongestWaitMs, 100 * floor, wakers, ratio, kIdleGoal, ratio <= kIdleGoal ? "met" : "MISSED");
}

// Round trips of a 16-byte memory read from one connection, one after the
// other, as a workbench watching variables sends them.
double ReadRate(wbclient::TcpLink& link, int seconds, bool* failed) {
  const wbclient::Bytes frame = wbclient::MemoryReadFrame(1, kTable32Bit, 4, 16, 0);
  uint64_t count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i) {
      const auto reply = link.Extended(frame);
      if (!reply || reply->status != 0) {
        *failed = true;
        return 0;
      }
    }
    count += 100;
  }
  return static_cast<double>(count) / Seconds(Clock::now() - start);
}

// With a reference rate, the ratio against it; else against the goal.
void ReadCase(const char* name, double rate, bool failed, double reference = 0) {
  if (failed) {
    std::printf("%-30s a memory read failed\n", name);
  } else if (reference > 0) {
    std::printf("%-30s %7.0f reads/s | /one_client %5.2f\n", name, rate, rate / reference);
  } else {
    std::printf("%-30s %7.0f reads/s | /goal %5.2f  goal >= %.0f/s: %s\n", name, rate, rate / kReadsGoal, kReadsGoal,
                rate >= kReadsGoal ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path program =
      std::filesystem::weakly_canonical(std::filesystem::absolute(argv[0])).parent_path().parent_path() / "program" /
      "Velmora";
  wbclient::RuntimeProcess runtime(program.string());
  wbclient::TcpLink workbench;
  if (!runtime.Start() || !workbench.Connect(runtime.workbench_port())) {
    std::fprintf(stderr, "bench_workbench: cannot run %s\n%s", program.c_str(), runtime.Log().c_str());
    return 1;
  }
  const auto fail = [&](const char* what, std::optional<uint16_t> status) {
    std::fprintf(stderr, "bench_workbench: %s (%d)\n%s", what, status ? *status : -1, runtime.Log().c_str());
    return 1;
  };
  // Connected but silent: the workbench's link stays open, as it does.
  IdleCase("idle/no_application", runtime.pid(), seconds, 1);

  if (const auto status = workbench.Download(1, "Counter", Counter(), kPiece); status != 0) {
    return fail("the application was refused", status);
  }
  IdleCase("idle/application_10ms", runtime.pid(), seconds, 2);

  bool failed = false;
  const double alone = ReadRate(workbench, seconds, &failed);
  ReadCase("memory_read/one_client", alone, failed);

  // The same while seven more workbenches read as fast as they can.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> others{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 7; ++i) {
    busy.emplace_back([&] {
      wbclient::TcpLink link;
      if (!link.Connect(runtime.workbench_port())) return;
      const wbclient::Bytes frame = wbclient::MemoryReadFrame(1, kTable32Bit, 4, 16, 0);
      while (!stop.load() && link.Extended(frame)) others.fetch_add(1);
    });
  }
  failed = false;
  const auto start = Clock::now();
  const double loaded = ReadRate(workbench, seconds, &failed);
  const double all = loaded + static_cast<double>(others.load()) / Seconds(Clock::now() - start);
  stop = true;
  for (std::thread& t : busy) t.join();
  ReadCase("memory_read/one_of_eight", loaded, failed, alone);
  ReadCase("memory_read/all_eight", all, failed, alone);

  // The 1 MiB application runs first, so that the downloaded change fits it
  // (same programs) and is applied at the end: proof that the runtime takes it.
  const wbclient::Bytes image = Counter(kDownloadBytes);
  if (const auto status = workbench.Status(wbclient::StartFrame(5, false, false, "Counter")); status != 0) {
    return fail("the application did not stop", status);
  }
  if (const auto status = workbench.Download(1, "Counter", image, kPiece); status != 0) {
    return fail("the 1 MiB application was refused", status);
  }
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto begin = Clock::now();
    if (const auto status = workbench.Download(3, "Counter", image, kPiece); status != 0) {
      return fail("the download failed", status);
    }
    best = std::min(best, Seconds(Clock::now() - begin));
  }
  const auto begin = Clock::now();
  const auto applied = workbench.Status(wbclient::StartFrame(8, false, false, "Counter"));
  const double apply = Seconds(Clock::now() - begin);
  if (applied != 0) return fail("the online change was refused", applied);
  std::printf("%-30s %7.3f s for %zu bytes in %zu pieces, best of 5; applied in %.3f s | /goal %5.2f  goal < %.0f s: %s\n",
              "download/online_change_1MiB", best, image.size(), (image.size() + kPiece - 1) / kPiece, apply,
              best / kDownloadGoal, kDownloadGoal, best < kDownloadGoal ? "met" : "MISSED");
  return 0;
}
