// Microseconds per ResolveSymbolPath of a path of three steps inside a
// structure (what an XML block does every cycle) beside FindSymbolByName of
// the same variable's name alone, and beside a scalar's path. After the
// benchmarks, one line per case gives the time and its ratio to the name
// lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codeimage/path_sample_image.h"
#include "foundation/symbol_table.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/symbol_path.h"

namespace {

// Owns the sample image and the VMDB built from it. A failure aborts the program, since there is
// no benchmark state here to report it to.
class Sample {
 public:
  Sample() : bytes_(velmora::tools::PathSample::Builder().Build()) {
    const velmora::CodeImage image{bytes_.data(), static_cast<uint32_t>(bytes_.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    if (velmora::SizeVmdbDirectory(image, directory) != 0) std::abort();
    vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    if (velmora::BuildVmdb(image, vmdb, false, false) != 0) std::abort();
  }
  ~Sample() { velmora::FreeVmdb(vmdb); }
  velmora::Vmdb* vmdb = nullptr;

 private:
  std::vector<uint8_t> bytes_;
};

// Built on the first call and shared by all cases. BM_Lookup calls it before its timed loop, so
// the build is not measured.
Sample& TheSample() {
  static Sample sample;
  return sample;
}

struct Case {
  // Both the benchmark's registered name and the key under which main finds its time.
  const char* name;
  const char* text;
  bool path;  // ResolveSymbolPath, else FindSymbolByName
};

// The name lookup must stay first: main takes entry 0 as the base of the ratios.
constexpr Case kCases[] = {
    {"name Rec", "Rec", false},
    {"path Rec.Steps[2].Temp", "Rec.Steps[2].Temp", true},
    {"path Pump1", "Pump1", true},
    {"path Levels[9]", "Levels[9]", true},
};

void BM_Lookup(benchmark::State& state, Case c) {
  velmora::Vmdb* vmdb = TheSample().vmdb;
  uint8_t type = 0;
  // One untimed lookup first, so that a text that does not resolve is reported instead of timing a
  // failed search.
  if ((c.path ? velmora::ResolveSymbolPath(vmdb, c.text, &type)
              : static_cast<void*>(velmora::FindSymbolByName(vmdb, c.text))) == nullptr) {
    state.SkipWithError("the sample does not resolve the text");
    return;
  }
  for (auto _ : state) {
    // The choice between the two lookups is made inside the loop, equally for each case;
    // DoNotOptimize keeps the otherwise unused result alive.
    void* found = c.path ? velmora::ResolveSymbolPath(vmdb, c.text, &type)
                         : static_cast<void*>(velmora::FindSymbolByName(vmdb, c.text));
    benchmark::DoNotOptimize(found);
  }
}

// Prints to the console as usual and also keeps the time per name; a later run of the same name
// replaces the earlier one.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) benchmark::RegisterBenchmark(c.name, BM_Lookup, c);
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double name = collector.times[kCases[0].name];
  std::printf("\n%-28s %12s %14s\n", "case", "us per call", "ratio to name");
  for (const Case& c : kCases) {
    // Nanoseconds, as the cases set no other unit. A case left out by a filter reads as 0. With 50
    // ns for the name, a path of 200 ns prints 0.200 and 4.00.
    const double ns = collector.times[c.name];
    std::printf("%-28s %12.3f %14.2f\n", c.name, ns / 1000.0, name > 0 ? ns / name : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
