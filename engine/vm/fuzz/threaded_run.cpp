// Random program code attached as program 1 of an application, translated
// into its threaded form and, when the check accepts it and it is certain to
// end, run once threaded and once on the switch interpreter from the same
// VMDB contents: the two blocks must come out byte for byte the same.
//
// Input: 64 bytes of variable values (repeated over the value tables), then
// the program's code words.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/engine_hooks.h"
#include "vm/interpreter.h"
#include "vm/threaded_code.h"
#include "forward_only.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::ValueTable;

constexpr uint32_t kValueBytes = 64;
constexpr uint32_t kRoomWords = 2048;  // program 1's code: the input, then no-operations and an end
constexpr uint16_t kNop = 526;
constexpr uint16_t kEnd = 68;
constexpr int kValueTables[] = {velmora::kTable8Bit, velmora::kTable16Bit, velmora::kTable32Bit,
                                velmora::kTable64Bit, velmora::kTableTime};

struct Fixture {
  std::vector<uint8_t> image;
  uint32_t program_offset = 0;
  velmora::Vmdb* vmdb = nullptr;
  std::vector<uint8_t> built;  // the block as the build left it

  Fixture() {
    CodeImageBuilder b;
    b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    for (ValueTable t : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit})
      b.SetSizing(t, 16, 15, 0);
    b.SetSizing(ValueTable::kTime, 16, 14, 0).SetSizing(ValueTable::kString, 2, 2, 0);
    b.AddStringSize(8).AddStringSize(8);
    b.SetSfcSteps(4).SetTransitions(4).SetTimers(4).SetPointerSizing(3, 2).AddPointer(2, 3).AddPointer(5, 1);
    b.SetExtensionLevel(25).SetRawArea(32, 32).SetCallDepth(3);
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
    velmora::InstallEngineBuildHooks();
    if (velmora::BuildVmdb(code, vmdb, false, false) != 0) {
      vmdb = nullptr;
      return;
    }
    program_offset = velmora::VmdbTableAs<velmora::ProgramEntry>(vmdb, velmora::kTablePrograms)[1].code;
    const auto* block = reinterpret_cast<const uint8_t*>(vmdb);
    built.assign(block, block + velmora::VmdbSize(vmdb));
  }

  // The built block with the input's values; then one run of program 1.
  uint8_t Run(const uint8_t* values, bool threaded) {
    std::memcpy(static_cast<void*>(vmdb), built.data(), built.size());
    for (int table : kValueTables) {
      uint8_t* data = velmora::VmdbTableData(vmdb, table);
      const uint64_t size = velmora::VmdbTableBytes(vmdb, table);
      for (uint64_t i = 0; i < size; ++i) data[i] = values[i % kValueBytes];
    }
    velmora::VmdbStatus* status = velmora::GetVmdbStatus(vmdb);
    status->flags = velmora::kStatusRunning;
    const uint8_t* code = velmora::CodeAt(vmdb, program_offset, 2);
    return threaded ? velmora::RunProgram(vmdb, status, code, 0, 1)
                    : velmora::RunProgramReference(vmdb, status, code, 0, 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (fixture.vmdb == nullptr || size < kValueBytes + 2) return 0;
  const uint32_t words = static_cast<uint32_t>(std::min<size_t>((size - kValueBytes) / 2, kRoomWords));
  std::vector<uint8_t> image = fixture.image;
  std::memcpy(image.data() + fixture.program_offset, data + kValueBytes, size_t{words} * 2);
  std::vector<uint16_t> code(kRoomWords + 1);
  std::memcpy(code.data(), image.data() + fixture.program_offset, code.size() * 2);

  velmora::SetVmdbCode(fixture.vmdb, image.data(), static_cast<uint32_t>(image.size()));
  const velmora::ThreadedCode* form = velmora::ThreadedCodeFor(fixture.vmdb);
  const velmora::ThreadedProgram* program = form != nullptr ? form->Program(1) : nullptr;
  // Code that jumps past the room would run whatever section follows it.
  const bool inside = program != nullptr && program->cell_of.size() <= kRoomWords + 1;
  if (inside && velmora::fuzzing::OnlyForward(code.data(), kRoomWords + 1)) {
    const uint8_t threaded = fixture.Run(data, true);
    const std::vector<uint8_t> after(reinterpret_cast<const uint8_t*>(fixture.vmdb),
                                     reinterpret_cast<const uint8_t*>(fixture.vmdb) + fixture.built.size());
    const uint8_t reference = fixture.Run(data, false);
    if (threaded != reference || std::memcmp(after.data(), fixture.vmdb, after.size()) != 0) {
      std::fprintf(stderr, "threaded and switch interpreters differ\n");
      std::abort();
    }
  }
  velmora::SetVmdbCode(fixture.vmdb, fixture.image.data(), static_cast<uint32_t>(fixture.image.size()));
  return 0;
}
