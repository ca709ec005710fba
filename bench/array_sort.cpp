// ARSORT as the application calls it (instruction 287 on a bound instance,
// the whole sort inside one program run) on arrays of 1,000 and 10,000
// random elements of each width, beside std::sort of the same array. A REAL
// array that holds a NaN keeps the exchange sort that defines the block's
// order, and shows what that costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/builtin_blocks.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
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

// One measured array: the type selects the variable table and, through Width, the element size;
// count is the number of elements sorted.
struct Case {
  const char* name;
  uint16_t type;
  uint32_t count;
  bool nan = false;
};

// The position in this list is also the program number: entry k runs as program k + 1, so
// DINT/1000, the fifth entry, is program 5. The names become benchmark names and the keys its
// times are looked up by, so they must stay distinct.
const Case kCases[] = {
    {"USINT/1000", velmora::kTypeUsint, 1000},   {"USINT/10000", velmora::kTypeUsint, 10000},
    {"INT/1000", velmora::kTypeInt, 1000},       {"INT/10000", velmora::kTypeInt, 10000},
    {"DINT/1000", velmora::kTypeDint, 1000},     {"DINT/10000", velmora::kTypeDint, 10000},
    {"LINT/1000", velmora::kTypeLint, 1000},     {"LINT/10000", velmora::kTypeLint, 10000},
    {"REAL+NaN/1000", velmora::kTypeReal, 1000, true},
    {"REAL+NaN/10000", velmora::kTypeReal, 10000, true},
};

// Must be no smaller than the largest count above. The variable just past it, 10001, is the BOOL
// in which ARSORT reports done, so the sort never covers its own flag.
constexpr uint32_t kLargest = 10000;

// DINT and REAL both take the default of 4 bytes; a new case of another width needs its own line
// here.
uint32_t Width(uint16_t type) {
  switch (type) {
    case velmora::kTypeUsint: return 1;
    case velmora::kTypeInt: return 2;
    case velmora::kTypeLint: return 8;
    default: return 4;
  }
}

// The random elements of a case, as bytes.
std::vector<uint8_t> Elements(const Case& c) {
  // Seeding with the count makes every call for a case return the same elements, so ARSORT and
  // std::sort work on identical input.
  std::mt19937_64 random(c.count);
  const uint32_t width = Width(c.type);
  std::vector<uint8_t> bytes(size_t{c.count} * width);
  for (uint32_t k = 0; k < c.count; ++k) {
    uint64_t v = random();
    if (c.type == velmora::kTypeReal) {
      // The remainder 0 to 2000000 becomes -1000000 to 1000000, and the division by 7 gives
      // fractions from about -142857.1 to 142857.1.
      float f = static_cast<float>(static_cast<int64_t>(v % 2000001) - 1000000) / 7.0f;
      // A single NaN in the middle, element 500 of 1000, replaces the number drawn there.
      if (c.nan && k == c.count / 2) f = std::nanf("");
      std::memcpy(&v, &f, 4);
    }
    // Takes the low bytes of v on a little-endian machine: one for USINT, all eight for LINT, and
    // the four just overwritten by the float for REAL.
    std::memcpy(bytes.data() + size_t{k} * width, &v, width);
  }
  return bytes;
}

// One program per case: ARSORT of the typed table's variables 1 .. count.
struct Application {
  std::vector<uint8_t> bytes;
  velmora::Vmdb* vmdb = nullptr;
  velmora::VmdbStatus* status = nullptr;

  Application() {
    velmora::InstallBuiltinBlocks();
    velmora::InstallEngineBuildHooks();
    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    for (ValueTable t : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit}) {
      // Index 10001 must fit in the table, hence one more than the 10000 elements that start at
      // index 1.
      b.SetSizing(t, kLargest + 2, kLargest + 1, 0);
    }
    b.SetSizing(ValueTable::kTime, 2, 1, 0);
    b.AddFbClass(200, 1, "ARSORT");
    uint16_t instance = 1;
    for (const Case& c : kCases) {
      b.AddFbInstance(200, instance);
      VmAssembler program;
      // The parameters are the element type, the first variable, the count and the index of the
      // done BOOL. Instance and program numbers advance together, one instance per program.
      program.Op("CALLFB", {instance++, std::vector<int64_t>{c.type, 1, c.count, kLargest + 1}});
      b.AddProgram(program.Op("END").Bytes());
    }
    bytes = b.Build();
    const velmora::CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    // The order matters: the directory is sized from the image, its total sets the allocation, the
    // copied tables get their addresses, and only then does the build fill them.
    if (velmora::SizeVmdbDirectory(image, directory) != 0) std::abort();
    vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    if (velmora::BuildVmdb(image, vmdb, false, false) != 0) std::abort();
    status = velmora::GetVmdbStatus(vmdb);
    status->flags |= velmora::kStatusRunning;
  }

  void Load(const Case& c, const std::vector<uint8_t>& elements) {
    // Overwrites variables 1 to count in one copy, so the bytes must be packed at the table's own
    // element width.
    std::memcpy(velmora::ArrayAddress(vmdb, c.type, 1), elements.data(), elements.size());
  }
  void Run(uint16_t program) {
    const auto* entries = velmora::VmdbTableAs<velmora::ProgramEntry>(vmdb, velmora::kTablePrograms);
    velmora::RunProgram(vmdb, status, velmora::CodeAt(vmdb, entries[program].code, 2), 0, program);
  }
  bool Sorted() {
    const uint8_t done = *static_cast<uint8_t*>(velmora::VarAddress(vmdb, velmora::kTypeBool, kLargest + 1));
    return done != 0;
  }
};

Application& App() {
  // Built on first use and then shared by all ARSORT benchmarks, so the image is built once and
  // outside their timed loops.
  static Application app;
  return app;
}

void BM_ArSort(benchmark::State& state, uint16_t program) {
  Application& app = App();
  const Case& c = kCases[program - 1];
  const std::vector<uint8_t> elements = Elements(c);
  for (auto _ : state) {
    state.PauseTiming();
    // The sort works in place, so without a fresh load every iteration after the first would time
    // an already sorted array.
    app.Load(c, elements);
    state.ResumeTiming();
    app.Run(program);
  }
  if (!app.Sorted()) state.SkipWithError("ARSORT did not report done");
}

template <class T>
void SortAs(std::vector<uint8_t>& bytes) {
  auto* first = reinterpret_cast<T*>(bytes.data());
  std::sort(first, first + bytes.size() / sizeof(T));
}

void BM_StdSort(benchmark::State& state, uint16_t program) {
  const Case& c = kCases[program - 1];
  const std::vector<uint8_t> elements = Elements(c);
  std::vector<uint8_t> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = elements;
    state.ResumeTiming();
    switch (c.type) {
      case velmora::kTypeUsint: SortAs<uint8_t>(work); break;
      case velmora::kTypeInt: SortAs<int16_t>(work); break;
      case velmora::kTypeDint: SortAs<int32_t>(work); break;
      case velmora::kTypeLint: SortAs<int64_t>(work); break;
      default: {  // REAL: NaN after every number, so the order is a strict one
        auto* first = reinterpret_cast<float*>(work.data());
        // With a plain a < b a NaN would count as equal to every number, which is not a valid
        // ordering for std::sort. Here (1, NaN) is true, while (NaN, 1) and (NaN, NaN) are false.
        std::sort(first, first + c.count, [](float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
        break;
      }
    }
    // Keeps the compiler from dropping a sort whose result nobody reads.
    benchmark::DoNotOptimize(work.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t program = 1;
  for (const Case& c : kCases) {
    // Both benchmarks of a case get the same program number, which BM_StdSort uses only to find
    // the case.
    benchmark::RegisterBenchmark((std::string("ARSORT/") + c.name).c_str(), BM_ArSort, program)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("std::sort/") + c.name).c_str(), BM_StdSort, program)
        ->Unit(benchmark::kMicrosecond);
    ++program;
  }
  benchmark::Initialize(&argc, argv);
  TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\n%-16s %14s %14s %22s\n", "array", "ARSORT us", "std::sort us", "ratio to std::sort");
  for (const Case& c : kCases) {
    const double block = collector.times[std::string("ARSORT/") + c.name];
    const double reference = collector.times[std::string("std::sort/") + c.name];
    // A ratio of 2.00 means ARSORT took twice as long; without a reference time 0.00 is printed
    // instead of dividing by zero.
    std::printf("%-16s %14.1f %14.1f %22.2f\n", c.name, block, reference, reference > 0 ? block / reference : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
