// Nanoseconds per VM instruction on four small loops, each beside the same
// loop in native C++ (the ceiling) and the same algorithm in Lua 5.4. After
// the benchmarks, one summary line per case gives the three times per loop
// iteration and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/interpreter.h"
#include "vmasm/vm_assembler.h"
#include "time_collector.h"

#ifdef VELMORA_HAVE_LUA
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::Lbl;
using velmora::tools::ValueTable;
using velmora::tools::VmAssembler;

constexpr int kLoops = 256;  // loop iterations per program run
constexpr int kArrayBase = 40;

// 32-bit variables: 1 i, 2 n, 3 one, 4 sum, 5 tmp, 6..8 REAL x, a, b; 8-bit 1: condition.
VmAssembler DintLoop() {  // 4 instructions per iteration
  VmAssembler a;
  a.Label("top").Op("ADD.DINT", {1, 1, 3}).Op("ADD.DINT", {4, 4, 1}).Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}})
      .Op("END");
  return a;
}
VmAssembler RealLoop() {  // 5 per iteration
  VmAssembler a;
  a.Label("top").Op("MUL.REAL", {6, 6, 7}).Op("ADD.REAL", {6, 6, 8}).Op("ADD.DINT", {1, 1, 3})
      .Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}}).Op("END");
  return a;
}
VmAssembler CallLoop() {  // 6 per iteration: CALLP, ADD, RET in the callee, ADD, GE, JF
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
VmAssembler ArrayLoop() {  // 5 per iteration: element read, sum, step, compare, jump
  VmAssembler a;
  a.Label("top").Op("ARD.DINT", {5, kArrayBase, 1}).Op("ADD.DINT", {4, 4, 5}).Op("ADD.DINT", {1, 1, 3})
      .Op("GE.DINT", {1, 1, 2}).Op("JF", {1, Lbl{"top"}}).Op("END");
  return a;
}

struct Application {
  std::vector<uint8_t> bytes;
  velmora::Vmdb* vmdb = nullptr;
  velmora::VmdbStatus* status = nullptr;
  Application() {
    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    b.SetSizing(ValueTable::k8Bit, 8, 7, 0).SetSizing(ValueTable::k32Bit, 400, 399, 0);
    b.SetSizing(ValueTable::kTime, 2, 1, 0).SetCallDepth(4);
    b.AddProgram(DintLoop().Bytes());
    b.AddProgram(RealLoop().Bytes());
    b.AddProgram(Callee().Bytes());
    b.AddProgram(CallLoop().Bytes());
    b.AddProgram(ArrayLoop().Bytes());
    bytes = b.Build();
    const velmora::CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    if (velmora::SizeVmdbDirectory(image, directory) != 0) return;
    vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    if (velmora::BuildVmdb(image, vmdb, false, false) != 0) std::abort();
    status = velmora::GetVmdbStatus(vmdb);
    Set(2, kLoops);
    Set(3, 1);
    for (int k = 0; k < kLoops; ++k) Set(kArrayBase + k, k);
  }
  int32_t* Dint(int i) { return reinterpret_cast<int32_t*>(velmora::VmdbTableData(vmdb, velmora::kTable32Bit)) + i; }
  void Set(int i, int32_t v) { *Dint(i) = v; }
  void SetReal(int i, float v) { std::memcpy(Dint(i), &v, 4); }
  void Run(uint16_t program) {
    Set(1, 0);
    const auto* code = velmora::CodeAt(vmdb, velmora::VmdbTableAs<velmora::ProgramEntry>(vmdb, velmora::kTablePrograms)[program].code, 2);
    velmora::RunProgram(vmdb, status, code, 0, program);
  }
};

Application& App() {
  static Application app;
  return app;
}

struct Case {
  const char* name;
  uint16_t program;
  int instructions;  // per iteration
};
const Case kCases[] = {{"dint_add_compare_jump", 1, 4}, {"real_multiply_add", 2, 5}, {"call_heavy", 4, 6},
                       {"array_indexing", 5, 5}};

void BM_Vm(benchmark::State& state, Case c) {
  Application& app = App();
  app.SetReal(6, 1.0f);
  app.SetReal(7, 0.999f);
  app.SetReal(8, 0.5f);
  for (auto _ : state) app.Run(c.program);
  state.counters["ns_per_instruction"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLoops * c.instructions,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Native(benchmark::State& state, Case c) {
  static int32_t array[kLoops];
  for (int k = 0; k < kLoops; ++k) array[k] = k;
  for (auto _ : state) {
    int32_t sum = 0;
    float x = 1.0f;
    for (int32_t i = 1; i <= kLoops; ++i) {
      switch (c.program) {
        case 1: sum += i; break;
        case 2: x = x * 0.999f + 0.5f; break;
        case 4: sum = [](int32_t s) { benchmark::DoNotOptimize(s); return s + 1; }(sum); break;
        default: sum += array[i - 1]; break;
      }
      benchmark::DoNotOptimize(sum);
      benchmark::DoNotOptimize(x);
    }
  }
}

#ifdef VELMORA_HAVE_LUA
const char kLuaSource[] = R"(
function dint(n) local s, i = 0, 0 repeat i = i + 1 s = s + i until i >= n return s end
function real(n) local x, i = 1.0, 0 repeat x = x * 0.999 + 0.5 i = i + 1 until i >= n return x end
local function f(s) return s + 1 end
function call(n) local s, i = 0, 0 repeat s = f(s) i = i + 1 until i >= n return s end
arr = {} for k = 1, 256 do arr[k] = k - 1 end
function array(n) local s, i = 0, 0 repeat i = i + 1 s = s + arr[i] until i >= n return s end
)";

void BM_Lua(benchmark::State& state, Case c) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  if (luaL_dostring(lua, kLuaSource) != LUA_OK) std::abort();
  const char* fn = c.program == 1 ? "dint" : c.program == 2 ? "real" : c.program == 4 ? "call" : "array";
  for (auto _ : state) {
    lua_getglobal(lua, fn);
    lua_pushinteger(lua, kLoops);
    lua_call(lua, 1, 1);
    lua_pop(lua, 1);
  }
  lua_close(lua);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("vm/") + c.name).c_str(), BM_Vm, c);
    benchmark::RegisterBenchmark((std::string("native/") + c.name).c_str(), BM_Native, c);
#ifdef VELMORA_HAVE_LUA
    benchmark::RegisterBenchmark((std::string("lua/") + c.name).c_str(), BM_Lua, c);
#endif
  }
  benchmark::Initialize(&argc, argv);
  TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\n%-24s %12s %12s %12s %10s %10s %14s\n", "case (ns per iteration)", "vm", "native", "lua",
              "vm/native", "lua/vm", "ns/vm-instr");
  for (const Case& c : kCases) {
    auto at = [&](const char* kind) {
      auto it = collector.times.find(std::string(kind) + "/" + c.name);
      return it == collector.times.end() ? 0.0 : it->second / kLoops;
    };
    const double vm = at("vm"), native = at("native"), lua = at("lua");
    std::printf("%-24s %12.2f %12.2f %12.2f %10.1f %10.2f %14.2f\n", c.name, vm, native, lua,
                native > 0 ? vm / native : 0.0, vm > 0 ? lua / vm : 0.0, vm / c.instructions);
  }
  benchmark::Shutdown();
  return 0;
}
