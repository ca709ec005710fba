// Random program bytes through the check pass and, when accepted and certain
// to finish, through the interpreter, with the runtime's standard function
// dispatcher in place so that calls reach the real functions. Code that loops
// (backward jumps, the loop guard, program calls) is only checked: the
// interpreter has no instruction budget by design.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/engine_hooks.h"
#include "vm/instruction_shapes.h"
#include "vm/interpreter.h"
#include "vm/program_check.h"
#include "forward_only.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::ValueTable;

struct Fixture {
  std::vector<uint8_t> bytes;
  velmora::Vmdb* vmdb = nullptr;
  Fixture() {
    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    for (ValueTable t : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit})
      b.SetSizing(t, 16, 15, 0);
    b.SetSizing(ValueTable::kTime, 16, 14, 0).SetSizing(ValueTable::kString, 2, 2, 0);
    b.AddStringSize(8).AddStringSize(8);
    b.SetSfcSteps(4).SetTransitions(4).SetTimers(4).SetPointerSizing(3, 2).AddPointer(2, 3).AddPointer(5, 1);
    b.SetExtensionLevel(25).SetRawArea(32, 32);
    b.AddProgram({68, 0});
    bytes = b.Build();
    const velmora::CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
    velmora::VmdbTable directory[velmora::kVmdbTableCount]{};
    if (velmora::SizeVmdbDirectory(image, directory) != 0) return;
    vmdb = velmora::AllocateVmdb(velmora::ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    velmora::AssignVmdbAddresses(vmdb, velmora::VmdbSize(vmdb));
    velmora::InstallEngineBuildHooks();
    if (velmora::BuildVmdb(image, vmdb, false, false) != 0) vmdb = nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (fixture.vmdb == nullptr || size < 2 || size > 4096) return 0;
  std::vector<uint16_t> code(size / 2);
  std::memcpy(code.data(), data, code.size() * 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(code.data());
  const auto words = static_cast<uint32_t>(code.size());
  const velmora::ProgramCheckResult check =
      velmora::CheckProgramCode(bytes, words * 2, 1, velmora::ProgramCheckLimitsOf(fixture.vmdb));
  if (!check.ok() || !velmora::fuzzing::OnlyForward(code.data(), words)) return 0;
  velmora::VmdbStatus* status = velmora::GetVmdbStatus(fixture.vmdb);
  status->flags = velmora::kStatusRunning;
  fixture.vmdb->tables[velmora::kTableCallStack].used = 0;
  // Resume positions belong to the code that set them: start each input afresh.
  auto* program = &velmora::VmdbTableAs<velmora::ProgramEntry>(fixture.vmdb, velmora::kTablePrograms)[1];
  program->resume = 0;
  program->saved_depth = 0;
  velmora::RunProgram(fixture.vmdb, status, bytes, 0, 1);
  return 0;
}
