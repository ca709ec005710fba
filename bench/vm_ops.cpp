// The virtual machine on five small loops, measured in one run beside the
// same loop in native C++, in the standalone Lua 5.4 interpreter and in
// LuaJIT's interpreter (`luajit -joff`): processor time per loop iteration
// for the threaded interpreter and the switch interpreter it replaced. One
// line per case with the ratios; the tight DINT loop, the program call and
// the block calls (a CTU and a TON instance each turn) carry the goals: at
// most half of Lua 5.4's time, at most LuaJIT's interpreter's.
//
// A plain program: no benchmark harness sits inside any of the timed loops.
// Lua and LuaJIT time themselves with os.clock (processor time) around the
// same loop, so their start-up is not counted either. The contenders take
// turns over several rounds (each run is the best of three), and each keeps
// the median of its rounds, so that a busy machine slows them alike rather
// than whichever ran at the wrong moment.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "blocks/builtin_blocks.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/engine_hooks.h"
#include "vm/interpreter.h"
#include "vm/threaded_code.h"
#include "vmasm/vm_assembler.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::Lbl;
using velmora::tools::ValueTable;
using velmora::tools::VmAssembler;

constexpr int kRounds = 9;
constexpr int kRepeats = 3;  // runs per contender and round
constexpr int kArrayBase = 40;
constexpr int kArrayLength = 256;
constexpr int32_t kCounterPreset = 2000000000;
constexpr uint32_t kTimerPreset = 4000000000u;  // ms: the timer runs all the time
constexpr uint32_t kStamp = 1000;               // the cycle stamp of every run

// 32-bit variables: 1 i, 2 n, 3 one, 4 sum, 5 tmp, 6..8 REAL x, a, b, 9 the
// counter's preset, 10 its count; 8-bit: 1 condition, 2 TRUE, 3 FALSE, 4 and
// 5 the outputs; TIME: 1 the timer's preset, 2 its elapsed time.
VmAssembler DintLoop() {
  VmAssembler a;
  a.Label("top").Op("ADD.DINT", {1, 1, 3}).Op("ADD.DINT", {4, 4, 1}).Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}})
      .Op("END");
  return a;
}
VmAssembler RealLoop() {
  VmAssembler a;
  a.Label("top").Op("MUL.REAL", {6, 6, 7}).Op("ADD.REAL", {6, 6, 8}).Op("ADD.DINT", {1, 1, 3})
      .Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}}).Op("END");
  return a;
}
VmAssembler CallLoop() {
  VmAssembler a;
  a.Label("top").Op("CALLP", {3}).Op("ADD.DINT", {1, 1, 3}).Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}})
      .Op("END");
  return a;
}
VmAssembler Callee() {
  VmAssembler a;
  a.Op("ADD.DINT", {4, 4, 3}).Op("RET");
  return a;
}
// A CTU (count 2, reset 3, preset 9, reached 4, count 10) and a TON (start 2,
// preset TIME 1, done 5, elapsed TIME 2) each turn.
VmAssembler BlockLoop() {
  VmAssembler a;
  a.Label("top").Op("CALLFB", {1, std::vector<int64_t>{2, 3, 9, 4, 10}})
      .Op("CALLFB", {2, std::vector<int64_t>{2, 1, 5, 2}})
      .Op("ADD.DINT", {1, 1, 3}).Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}}).Op("END");
  return a;
}
VmAssembler ArrayLoop() {  // element read, sum, step, compare, jump
  VmAssembler a;
  a.Label("top").Op("ARD.DINT", {5, kArrayBase - 1, 1}).Op("ADD.DINT", {4, 4, 5}).Op("ADD.DINT", {1, 1, 3})
      .Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}}).Op("END");
  return a;
}

struct Case {
  const char* name;
  uint16_t program;
  int64_t inner;  // loop iterations per program run (per Lua call)
  int64_t outer;  // program runs (Lua calls) per measurement
  const char* lua_function;
};
const Case kCases[] = {
    {"dint_add_compare_jump", 1, 2000000, 1, "dint"},
    {"real_multiply_add", 2, 2000000, 1, "real"},
    {"call_heavy", 4, 500000, 1, "call"},
    {"array_indexing", 5, kArrayLength, 8000, "array"},
    {"block_calls_ctu_ton", 6, 200000, 1, "blocks"},
};

// The cases judged by the goals: the tight loop and both kinds of call.
bool HasGoal(uint16_t program) { return program == 1 || program == 4 || program == 6; }

struct Application {
  std::vector<uint8_t> bytes;
  velmora::Vmdb* vmdb = nullptr;
  velmora::VmdbStatus* status = nullptr;
  Application() {
    velmora::InstallBuiltinBlocks();
    velmora::InstallEngineBuildHooks();
    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    b.SetSizing(ValueTable::k8Bit, 8, 7, 0).SetSizing(ValueTable::k32Bit, 400, 399, 0);
    b.SetSizing(ValueTable::kTime, 4, 3, 0).SetCallDepth(4);
    b.AddFbClass(6, 1, "CTU").AddFbClass(9, 1, "TON");
    b.AddFbInstance(6, 1, 1).AddFbInstance(9, 2, 1);
    b.AddProgram(DintLoop().Bytes());
    b.AddProgram(RealLoop().Bytes());
    b.AddProgram(Callee().Bytes());
    b.AddProgram(CallLoop().Bytes());
    b.AddProgram(ArrayLoop().Bytes());
    b.AddProgram(BlockLoop().Bytes());
    bytes = b.Build();
    const velmora::CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    if (velmora::SizeVmdbDirectory(image, directory) != 0) std::abort();
    vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    if (velmora::BuildVmdb(image, vmdb, false, false) != 0) std::abort();
    velmora::TranslateAttachedCode(vmdb);
    if (!velmora::AttachedCodeThreaded(vmdb)) std::abort();
    status = velmora::GetVmdbStatus(vmdb);
    status->flags |= velmora::kStatusRunning;
    status->cycle_stamp = kStamp;
    Set(3, 1);
    Set(9, kCounterPreset);
    for (int k = 0; k < kArrayLength; ++k) Set(kArrayBase + k, k);
    Bool(2) = 1;
    uint32_t* time = reinterpret_cast<uint32_t*>(velmora::VmdbTableData(vmdb, velmora::kTableTime));
    time[1] = kTimerPreset;
  }
  uint8_t& Bool(int i) { return velmora::VmdbTableData(vmdb, velmora::kTable8Bit)[i]; }
  int32_t* Dint(int i) { return reinterpret_cast<int32_t*>(velmora::VmdbTableData(vmdb, velmora::kTable32Bit)) + i; }
  void Set(int i, int32_t v) { *Dint(i) = v; }
  void SetReal(int i, float v) { std::memcpy(Dint(i), &v, 4); }
  const uint8_t* Code(uint16_t program) {
    const auto* entries = velmora::VmdbTableAs<velmora::ProgramEntry>(vmdb, velmora::kTablePrograms);
    return velmora::CodeAt(vmdb, entries[program].code, 2);
  }
};

// Processor time of the process in nanoseconds, as Lua's os.clock counts it.
double CpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double PerIteration(double ns, const Case& c) { return ns / static_cast<double>(c.inner * c.outer); }

double Vm(Application& app, const Case& c, bool threaded) {
  const uint8_t* code = app.Code(c.program);
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    app.SetReal(6, 1.0f);
    app.SetReal(7, 0.999f);
    app.SetReal(8, 0.5f);
    app.Set(2, static_cast<int32_t>(c.inner));
    const double start = CpuNs();
    for (int64_t k = 0; k < c.outer; ++k) {
      app.Set(1, 0);
      if (threaded) velmora::RunProgram(app.vmdb, app.status, code, 0, c.program);
      else velmora::RunProgramReference(app.vmdb, app.status, code, 0, c.program);
    }
    best = std::min(best, PerIteration(CpuNs() - start, c));
  }
  return best;
}

// The compiler may keep values in registers but must do every step.
template <class T>
inline void Keep(T& value) {
  asm volatile("" : "+r"(value));
}

[[gnu::noinline]] int32_t Increment(int32_t s) {
  Keep(s);
  return s + 1;
}

// The two blocks as plain functions on their instance records.
struct NativeCounter {
  int32_t count = 0;
};
struct NativeTimer {
  uint32_t elapsed = 0, reference = 0;
  bool started = false, done = false;
};
[[gnu::noinline]] bool CountUp(NativeCounter& c, bool up, bool reset, int32_t preset, int32_t* count) {
  if (reset) c.count = 0;
  else if (up && c.count < preset) ++c.count;
  *count = c.count;
  return c.count >= preset;
}
[[gnu::noinline]] bool OnDelay(NativeTimer& t, bool start, uint32_t preset, uint32_t now, uint32_t* elapsed) {
  if (start) {
    if (!t.started) {
      t.reference = now;
      t.started = true;
    }
    if (!t.done) {
      t.elapsed += (now - t.reference + 86400000u) % 86400000u;
      t.reference = now;
      if (t.elapsed >= preset) {
        t.elapsed = preset;
        t.done = true;
      }
    }
  } else {
    t = NativeTimer{};
  }
  *elapsed = t.elapsed;
  return t.done;
}

double Native(const Case& c) {
  static int32_t array[kArrayLength];
  for (int k = 0; k < kArrayLength; ++k) array[k] = k;
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    int32_t sum = 0;
    float x = 1.0f;
    NativeCounter counter;
    NativeTimer timer;
    int32_t count = 0;
    uint32_t elapsed = 0;
    bool start_input = true, reset_input = false;
    Keep(start_input);
    Keep(reset_input);
    const double start = CpuNs();
    for (int64_t k = 0; k < c.outer; ++k) {
      for (int32_t i = 1; i <= c.inner; ++i) {
        switch (c.program) {
          case 1: sum += i; break;
          case 2: x = x * 0.999f + 0.5f; break;
          case 4: sum = Increment(sum); break;
          case 6:
            sum += CountUp(counter, start_input, reset_input, kCounterPreset, &count) ? 1 : 0;
            sum += OnDelay(timer, start_input, kTimerPreset, kStamp, &elapsed) ? 1 : 0;
            break;
          default: sum += array[i - 1]; break;
        }
        Keep(sum);
        Keep(i);
      }
    }
    best = std::min(best, PerIteration(CpuNs() - start, c));
    Keep(x);
  }
  return best;
}

// The same four loops in Lua; the script prints nanoseconds per iteration.
const char kLuaScript[] = R"(
local inner, outer, repeats, which = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3]), arg[4]
local function dint(n) local s, i = 0, 0 repeat i = i + 1 s = s + i until i >= n return s end
local function real(n) local x, i = 1.0, 0 repeat x = x * 0.999 + 0.5 i = i + 1 until i >= n return x end
local function f(s) return s + 1 end
local function call(n) local s, i = 0, 0 repeat s = f(s) i = i + 1 until i >= n return s end
local arr = {} for k = 1, 256 do arr[k] = k - 1 end
local function array(n) local s, i = 0, 0 repeat i = i + 1 s = s + arr[i] until i >= n return s end
local function ctu(c, up, reset, preset)
  if reset then c.count = 0 elseif up and c.count < preset then c.count = c.count + 1 end
  return c.count >= preset, c.count
end
local function ton(t, start, preset, now)
  if start then
    if not t.started then t.reference = now t.started = true end
    if not t.done then
      t.elapsed = t.elapsed + (now - t.reference + 86400000) % 86400000
      t.reference = now
      if t.elapsed >= preset then t.elapsed = preset t.done = true end
    end
  else
    t.elapsed = 0 t.started = false t.done = false
  end
  return t.done, t.elapsed
end
local function blocks(n)
  local c = {count = 0}
  local t = {elapsed = 0, reference = 0, started = false, done = false}
  local up, reset, q1, cv, q2, et = true, false
  local i = 0
  repeat
    q1, cv = ctu(c, up, reset, 2000000000)
    q2, et = ton(t, up, 4000000000, 1000)
    i = i + 1
  until i >= n
  return cv, et
end
local fn = ({dint = dint, real = real, call = call, array = array, blocks = blocks})[which]
local best = math.huge
for r = 1, repeats do
  local t = os.clock()
  for k = 1, outer do fn(inner) end
  local e = os.clock() - t
  if e < best then best = e end
end
io.write(string.format("%.4f\n", best * 1e9 / (inner * outer)))
)";

// Nanoseconds per iteration from `command` (an interpreter and its options),
// or a negative number when it is not installed or fails.
double Lua(const std::string& script, const char* command, const Case& c) {
  const std::string line = std::string(command) + " " + script + " " + std::to_string(c.inner) + " " +
                           std::to_string(c.outer) + " " + std::to_string(kRepeats) + " " + c.lua_function +
                           " 2>/dev/null";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  double ns = -1;
  if (std::fscanf(pipe, "%lf", &ns) != 1) ns = -1;
  if (pclose(pipe) != 0) ns = -1;
  return ns;
}

std::string WriteScript() {
  char name[] = "/tmp/velmora_vm_bench_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  const ssize_t written = write(fd, kLuaScript, sizeof kLuaScript - 1);
  close(fd);
  return written == static_cast<ssize_t>(sizeof kLuaScript - 1) ? name : std::string{};
}

std::string Time(double ns) {
  if (ns <= 0) return "   n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%6.2f", ns);
  return text;
}

// One contender's runs of one case, a value per round; -1 where it could not run.
using Rounds = std::vector<double>;

struct Times {
  Rounds threaded, reference, native, lua, luajit;
};

double Median(Rounds values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v <= 0; }), values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of the round-by-round ratios a / b: each compares two runs made
// moments apart, under the same load.
double MedianRatio(const Rounds& a, const Rounds& b) {
  Rounds ratios;
  for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
    if (a[r] > 0 && b[r] > 0) ratios.push_back(a[r] / b[r]);
  }
  return Median(ratios);
}

std::string RatioText(double ratio) {
  if (ratio <= 0) return "   n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%6.2f", ratio);
  return text;
}

}  // namespace

// `bench_vm_ops --profile CASE`: only the threaded interpreter on that case,
// for a few seconds, to be looked at with a profiler.
int Profile(Application& app, const char* name) {
  for (const Case& c : kCases) {
    if (std::strcmp(c.name, name) != 0) continue;
    const double until = CpuNs() + 3e9;
    while (CpuNs() < until) Vm(app, c, true);
    return 0;
  }
  std::fprintf(stderr, "bench_vm_ops: no case %s\n", name);
  return 1;
}

int main(int argc, char** argv) {
  Application app;
  if (argc == 3 && std::strcmp(argv[1], "--profile") == 0) return Profile(app, argv[2]);
  const std::string script = WriteScript();
  Times times[std::size(kCases)];
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < std::size(kCases); ++k) {
      const Case& c = kCases[k];
      Times& t = times[k];
      t.threaded.push_back(Vm(app, c, true));
      t.reference.push_back(Vm(app, c, false));
      t.native.push_back(Native(c));
      t.lua.push_back(script.empty() ? -1 : Lua(script, "lua5.4", c));
      t.luajit.push_back(script.empty() ? -1 : Lua(script, "luajit -joff", c));
    }
  }
  if (!script.empty()) unlink(script.c_str());
  std::printf("ns of processor time per loop iteration, median of %d rounds (each the best of %d runs); ratios: the "
              "median of the rounds' ratios of the threaded interpreter's time\n",
              kRounds, kRepeats);
  std::printf("%-22s %8s %8s %8s %8s %8s | %9s %9s %9s %9s\n", "case", "threaded", "switch", "native", "lua5.4",
              "luajit", "/lua5.4", "/luajit", "/switch", "/native");
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    const Times& t = times[k];
    const double to_lua = MedianRatio(t.threaded, t.lua), to_luajit = MedianRatio(t.threaded, t.luajit);
    std::printf("%-22s %8s %8s %8s %8s %8s | %9s %9s %9s %9s", c.name, Time(Median(t.threaded)).c_str(),
                Time(Median(t.reference)).c_str(), Time(Median(t.native)).c_str(), Time(Median(t.lua)).c_str(),
                Time(Median(t.luajit)).c_str(), RatioText(to_lua).c_str(), RatioText(to_luajit).c_str(),
                RatioText(MedianRatio(t.threaded, t.reference)).c_str(),
                RatioText(MedianRatio(t.threaded, t.native)).c_str());
    if (HasGoal(c.program)) {
      const bool known = to_lua > 0 && to_luajit > 0;
      const bool met = known && to_lua <= 0.5 && to_luajit <= 1.0;
      std::printf("  goal /lua5.4 <= 0.50 and /luajit <= 1.00: %s", known ? (met ? "met" : "MISSED") : "n/a");
    }
    std::printf("\n");
  }
  velmora::FreeVmdb(app.vmdb);
  return 0;
}
