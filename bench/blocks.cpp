// Nanoseconds per execution of TON, CTU and PID as the application calls
// them (instruction 287 on a bound instance), beside the same call to an
// empty handler: the cost of the block itself over the cost of the call.
// Each program calls 16 instances of one block; the cycle stamp moves 1 ms
// per run, so every TON advances, every CTU counts and every PID samples.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "blocks/builtin_blocks.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/block_registry.h"
#include "vm/engine_hooks.h"
#include "vm/interpreter.h"
#include "vmasm/vm_assembler.h"
#include "time_collector.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::ValueTable;
using velmora::tools::VmAssembler;

constexpr int kCalls = 16;

int EmptyBlock(uint16_t, velmora::Vmdb*, void*, void*, const uint16_t*) { return 0; }

struct Case {
  const char* name;
  int16_t class_index;
  uint16_t built_in;
  std::vector<int64_t> params;
};

// Variables: BOOL 1 TRUE; TIME 1 a long preset; DINT 1 a large preset; REAL
// 10 .. 20 the PID inputs, 21 .. 25 its outputs; everything else 0.
const Case kCases[] = {
    {"empty", 201, 0, {1, 1, 2, 2}},
    {"TON", 9, 1, {1, 1, 2, 2}},
    {"CTU", 6, 1, {1, 3, 1, 4, 2}},
    {"PID", 200, 0, {1, 10, 11, 12, 13, 14, 15, 3, 16, 17, 5, 6, 7, 18, 19, 20, 21, 22, 23, 24, 25, 8, 9}},
};

struct Application {
  std::vector<uint8_t> bytes;
  velmora::Vmdb* vmdb = nullptr;
  velmora::VmdbStatus* status = nullptr;

  Application() {
    velmora::InstallBuiltinBlocks();
    velmora::InstallEngineBuildHooks();
    const velmora::FbDllBlock empty{"EMPTY", &EmptyBlock};
    velmora::AddFbDllBlocks(&empty, 1);

    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    b.SetSizing(ValueTable::k8Bit, 16, 15, 0).SetSizing(ValueTable::k32Bit, 32, 31, 0);
    b.SetSizing(ValueTable::kTime, 4, 3, 0);
    b.AddInitial8(1, 1).AddInitial32(1, 2000000000).AddInitialTime(1, 4000000000u);
    auto real = [&](uint16_t index, float value) {
      uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      b.AddInitial32(index, bits);
    };
    real(11, 10);  // set point
    real(13, 2);   // gain
    real(14, 10);  // integral time
    real(15, 1);   // derivative time
    real(16, -1e9f);
    real(17, 1e9f);
    b.AddFbClass(9, 1, "TON").AddFbClass(6, 1, "CTU").AddFbClass(200, 1, "PID").AddFbClass(201, 1, "EMPTY");
    uint16_t instance = 1;
    for (const Case& c : kCases) {
      VmAssembler program;
      for (int k = 0; k < kCalls; ++k) {
        b.AddFbInstance(static_cast<uint16_t>(c.class_index), instance, c.built_in);
        program.Op("CALLFB", {instance++, c.params});
      }
      b.AddProgram(program.Op("END").Bytes());
    }
    bytes = b.Build();
    const velmora::CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    if (velmora::SizeVmdbDirectory(image, directory) != 0) std::abort();
    vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    if (velmora::BuildVmdb(image, vmdb, false, false) != 0) std::abort();
    status = velmora::GetVmdbStatus(vmdb);
    status->flags |= velmora::kStatusRunning;
    status->cycle_stamp = 1000;
  }

  void Run(uint16_t program) {
    ++status->cycle_stamp;
    const auto* entries = velmora::VmdbTableAs<velmora::ProgramEntry>(vmdb, velmora::kTablePrograms);
    velmora::RunProgram(vmdb, status, velmora::CodeAt(vmdb, entries[program].code, 2), 0, program);
  }
};

Application& App() {
  static Application app;
  return app;
}

void BM_Block(benchmark::State& state, uint16_t program) {
  Application& app = App();
  for (auto _ : state) app.Run(program);
  state.counters["ns_per_execution"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t program = 1;
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("block/") + c.name).c_str(), BM_Block, program++);
  }
  benchmark::Initialize(&argc, argv);
  TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double empty = collector.times["block/empty"] / kCalls;
  std::printf("\n%-8s %18s %22s\n", "block", "ns per execution", "ratio to empty call");
  for (const Case& c : kCases) {
    const double ns = collector.times[std::string("block/") + c.name] / kCalls;
    std::printf("%-8s %18.2f %22.2f\n", c.name, ns, empty > 0 ? ns / empty : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
