// A warm start from arbitrary "j8.hot" bytes beside a valid image: the block
// a cold start of the image saved after a few cycles is overwritten at an
// offset the input chooses (its first four bytes) with the rest of the input,
// then laid out, started warm and run for a few cycles, as the supervisor
// does with a loaded "j8.hot". A block may queue a program that never ends
// (the two words "JMP -4"): the run of each input gets a time limit, after
// which its program is ended as a stop ends one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/program_deadline.h"
#include "supervisor/runtime_main.h"
#include "supervisor/warm_start.h"
#include "vmasm/vm_assembler.h"

namespace {

constexpr uint32_t kRunLimitMs = 50;

using velmora::tools::CodeImageBuilder;
using velmora::tools::ValueTable;
using velmora::tools::VmAssembler;

struct Fixture {
  std::vector<uint8_t> code;
  std::vector<uint8_t> saved;

  Fixture() {
    velmora::KernelInit();
    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    b.SetName("Hot").SetChangeKeys(0x11, 0x22).SetCallDepth(4);
    for (ValueTable t : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit})
      b.SetSizing(t, 8, 6, 0);
    b.SetSizing(ValueTable::kTime, 4, 2, 0).SetSizing(ValueTable::kString, 2, 2, 0);
    b.AddStringSize(8).AddStringSize(8).AddInitialString(1, "warm");
    b.SetPointerSizing(3, 2).AddPointer(2, 3).AddPointer(5, 1);
    b.AddInitial32(2, 1);
    b.SetExtensionLevel(25).SetHeapSize(256);
    b.AddProgram(VmAssembler()
                     .Op("CALLP", {2})
                     .Op("PRD.DWORD", {1, 4})
                     .Op("ADD.STRING", {0, 0, 1})
                     .Op("END")
                     .Bytes());
    b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("RET").Bytes());
    code = b.Build();
    const velmora::CodeImage image{code.data(), static_cast<uint32_t>(code.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    if (velmora::SizeVmdbDirectory(image, directory) != 0) return;
    velmora::Vmdb* vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    if (velmora::BuildVmdb(image, vmdb, false, false) == 0) {
      for (uint32_t stamp = 1; stamp <= 3; ++stamp) velmora::RunVmCycle(vmdb, stamp);
      const auto* bytes = reinterpret_cast<const uint8_t*>(vmdb);
      saved.assign(bytes, bytes + velmora::VmdbSize(vmdb));
    }
    velmora::ReleaseAppHeap(vmdb);
    velmora::FreeVmdb(vmdb);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  if (fixture.saved.empty()) std::abort();  // the image of the fixture must start cold
  std::vector<uint8_t> block = fixture.saved;
  if (size >= 4) {
    uint32_t at = 0;
    std::memcpy(&at, data, 4);
    at %= static_cast<uint32_t>(block.size());
    const size_t n = std::min(size - 4, block.size() - at);
    std::memcpy(block.data() + at, data + 4, n);
  }
  velmora::Vmdb* vmdb = velmora::AllocateVmdb(static_cast<uint32_t>(block.size()));
  if (vmdb == nullptr) return 0;
  std::memcpy(vmdb, block.data(), block.size());
  if (velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb))) {
    const velmora::ProgramDeadline limit(kRunLimitMs, "the input's run limit passed");
    // A refusal is put in words from what the saved block holds.
    std::string refusal;
    if (velmora::StartWarmApplication(fixture.code.data(), static_cast<uint32_t>(fixture.code.size()), vmdb, "",
                                      nullptr, false, "fuzz", 1, &refusal) == 0) {
      for (uint32_t stamp = 2; stamp <= 4; ++stamp) velmora::RunVmCycle(vmdb, stamp);
    }
    velmora::ReleaseAppHeap(vmdb);
  }
  velmora::FreeVmdb(vmdb);
  return 0;
}
