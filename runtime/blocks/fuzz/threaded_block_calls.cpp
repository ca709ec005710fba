// Block instance calls with arbitrary parameter words, variable values, lock
// bits and cycle stamps, run a few times by the threaded form (the library's
// blocks called directly on the tables placed for the layout) and again from
// the same VMDB contents on the switch interpreter (through their handlers):
// the two blocks must come out byte for byte the same.
//
// Input: a seed for the values, lock bytes, then calls (instance, extra
// words, words) and the stamps of the runs, all through FuzzedDataProvider.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/block_families.h"
#include "blocks/builtin_blocks.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/block_registry.h"
#include "vm/engine_hooks.h"
#include "vm/interpreter.h"
#include "vm/operand_counts.h"
#include "vm/program_scheduler.h"
#include "vm/threaded_code.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::ValueTable;

constexpr uint32_t kRoomWords = 1024;  // program 1: the calls, then no-operations and an end
constexpr uint16_t kNop = 526;
constexpr uint16_t kEnd = 68;
constexpr uint16_t kCallInstance = 287;
constexpr int kValueTables[] = {velmora::kTable8Bit, velmora::kTable16Bit, velmora::kTable32Bit,
                                velmora::kTable64Bit, velmora::kTableTime};

// The families that touch nothing but the VMDB and the cycle stamp.
bool InVmdbOnlyFamily(const velmora::BlockDef* def) {
  for (velmora::BlockFamily family :
       {velmora::EdgeCounterBlocks(), velmora::TimerBlocks(), velmora::SignalBlocks(), velmora::PidBlock(),
        velmora::StackQueueBlocks(), velmora::ArrayBlocks(), velmora::PlaybackCurveStepBlocks()}) {
    if (def >= family.data() && def < family.data() + family.size()) return true;
  }
  return false;
}

struct Fixture {
  std::vector<uint16_t> operands;  // by instance index: the words its block reads
  std::vector<uint8_t> image;
  uint32_t program_offset = 0;
  velmora::Vmdb* vmdb = nullptr;
  std::vector<uint8_t> built;  // the block as the build left it

  Fixture() {
    velmora::InstallEngineBuildHooks();
    velmora::InstallBuiltinBlocks();
    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    for (ValueTable t : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit})
      b.SetSizing(t, 32, 31, 0);
    b.SetSizing(ValueTable::kTime, 32, 31, 0).SetSizing(ValueTable::kString, 2, 2, 0);
    b.AddStringSize(8).AddStringSize(8);
    b.SetCallDepth(3).SetExtensionLevel(25);
    operands.push_back(0);
    uint16_t next_code = 300;
    auto add = [&](const char* name) {
      const velmora::BlockDef* def = velmora::FindBlockDef(name);
      if (def == nullptr || def->execute == nullptr || !InVmdbOnlyFamily(def)) return;
      const bool built_in = def->class_code != 0;
      const uint16_t code = built_in ? def->class_code : next_code++;
      b.AddFbClass(static_cast<int16_t>(code), 1, name)
          .AddFbInstance(code, static_cast<uint32_t>(operands.size()), built_in ? 1 : 0);
      operands.push_back(velmora::BlockOperandCount(name));
    };
    for (const char* name : velmora::kBuiltinBlockNames) add(name);
    for (const char* name : velmora::kLibraryTableBlockNames) add(name);
    std::vector<uint16_t> room(kRoomWords, kNop);
    room.push_back(kEnd);
    std::vector<uint8_t> room_bytes(room.size() * 2);
    std::memcpy(room_bytes.data(), room.data(), room_bytes.size());
    b.AddProgram(room_bytes);
    image = b.Build();
    const velmora::CodeImage code{image.data(), static_cast<uint32_t>(image.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    if (velmora::SizeVmdbDirectory(code, directory) != 0) return;
    vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    if (velmora::BuildVmdb(code, vmdb, false, false) != 0) {
      vmdb = nullptr;
      return;
    }
    velmora::InitProgramStates(vmdb);
    program_offset = velmora::VmdbTableAs<velmora::ProgramEntry>(vmdb, velmora::kTablePrograms)[1].code;
    const auto* block = reinterpret_cast<const uint8_t*>(vmdb);
    built.assign(block, block + velmora::VmdbSize(vmdb));
  }

  // The calls the input gives, as program code that fits the room.
  std::vector<uint16_t> Calls(FuzzedDataProvider& in) const {
    std::vector<uint16_t> code;
    while (in.remaining_bytes() > 8) {
      const auto instance = in.ConsumeIntegralInRange<uint16_t>(1, static_cast<uint16_t>(operands.size() - 1));
      const uint16_t count = static_cast<uint16_t>(operands[instance] + in.ConsumeIntegralInRange<int>(0, 2));
      if (code.size() + 3u + count > kRoomWords) break;
      code.insert(code.end(), {kCallInstance, instance, count});
      for (uint16_t k = 0; k < count; ++k) {
        // Mostly variables inside the tables, some past them.
        code.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 40) : in.ConsumeIntegral<uint16_t>());
      }
    }
    return code;
  }

  // The built block with the input's values, then the runs.
  uint8_t Run(uint32_t seed, const std::vector<uint8_t>& locks, const std::vector<uint32_t>& stamps, bool threaded) {
    std::memcpy(static_cast<void*>(vmdb), built.data(), built.size());
    for (int table : kValueTables) {
      uint8_t* data = velmora::VmdbTableData(vmdb, table);
      for (uint64_t i = 0; i < velmora::VmdbTableBytes(vmdb, table); ++i) {
        seed = seed * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(seed % 4 == 0 ? seed >> 16 : (seed >> 16) % 3);
      }
    }
    uint8_t* lock = velmora::VmdbTableData(vmdb, velmora::kTableLockFlags);
    const uint64_t lock_bytes = std::min<uint64_t>(locks.size(), velmora::VmdbTableBytes(vmdb, velmora::kTableLockFlags));
    if (lock_bytes != 0) std::memcpy(lock, locks.data(), lock_bytes);
    velmora::VmdbStatus* status = velmora::GetVmdbStatus(vmdb);
    status->flags = velmora::kStatusRunning;
    const uint8_t* code = velmora::CodeAt(vmdb, program_offset, 2);
    uint8_t result = 0;
    for (uint32_t stamp : stamps) {
      status->cycle_stamp = stamp;
      ++status->run_seconds;
      vmdb->tables[velmora::kTableCallStack].used = 0;
      result = static_cast<uint8_t>(result << 1 | (threaded ? velmora::RunProgram(vmdb, status, code, 0, 1)
                                                            : velmora::RunProgramReference(vmdb, status, code, 0, 1)));
    }
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (fixture.vmdb == nullptr) return 0;
  FuzzedDataProvider in(data, size);
  const uint32_t seed = in.ConsumeIntegral<uint32_t>();
  const std::vector<uint8_t> locks = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
  std::vector<uint32_t> stamps(in.ConsumeIntegralInRange<size_t>(1, 4));
  uint32_t stamp = in.ConsumeIntegral<uint32_t>();
  for (uint32_t& s : stamps) {
    s = stamp;
    stamp += in.ConsumeIntegralInRange<uint32_t>(0, 5000);
  }
  const std::vector<uint16_t> calls = fixture.Calls(in);

  std::vector<uint8_t> image = fixture.image;
  // An empty vector may hold no buffer at all: nothing to copy then.
  if (!calls.empty()) std::memcpy(image.data() + fixture.program_offset, calls.data(), calls.size() * 2);
  velmora::SetVmdbCode(fixture.vmdb, image.data(), static_cast<uint32_t>(image.size()));
  const velmora::ThreadedCode* form = velmora::ThreadedCodeFor(fixture.vmdb);
  if (form != nullptr && velmora::AttachedCodeThreaded(fixture.vmdb)) {
    const uint8_t threaded = fixture.Run(seed, locks, stamps, true);
    const std::vector<uint8_t> after(reinterpret_cast<const uint8_t*>(fixture.vmdb),
                                     reinterpret_cast<const uint8_t*>(fixture.vmdb) + fixture.built.size());
    const uint8_t reference = fixture.Run(seed, locks, stamps, false);
    if (threaded != reference || std::memcmp(after.data(), fixture.vmdb, after.size()) != 0) {
      std::fprintf(stderr, "threaded and switch block calls differ\n");
      std::abort();
    }
  }
  velmora::SetVmdbCode(fixture.vmdb, fixture.image.data(), static_cast<uint32_t>(fixture.image.size()));
  return 0;
}
