/*
 * TestImage supplies the sizing and a few declared objects, WithProgram appends one program, and
 * the Vm constructor turns the image into a running VMDB with its check result. Tests then prepare
 * tables through Set and Lock, call Run and read back through Get. A failed build leaves vmdb and
 * status null, and the accessors do not test for that, so callers look at vmdb first.
 */
#pragma once
// A VMDB built from an image of assembled programs, the way a cold start
// builds it, with every value table large enough for small test programs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/error_queue.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/interpreter.h"
#include "vm/program_check.h"
#include "vm/program_scheduler.h"
#include "vmasm/vm_assembler.h"

namespace velmora::testing {

using tools::CodeImageBuilder;
using tools::Lbl;
using tools::ValueTable;
using tools::VmAssembler;

// Holds no program yet: the first AddProgram of the caller becomes program 1.
inline CodeImageBuilder TestImage() {
  CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(ValueTable::k8Bit, 32, 31, 0).SetSizing(ValueTable::k16Bit, 32, 31, 0);
  b.SetSizing(ValueTable::k32Bit, 32, 31, 0).SetSizing(ValueTable::k64Bit, 32, 31, 0);
  b.SetSizing(ValueTable::kTime, 32, 30, 0).SetSizing(ValueTable::kString, 4, 4, 0);
  for (int i = 0; i < 4; ++i) b.AddStringSize(20);
  b.SetSfcSteps(8).SetTransitions(8).SetTimers(8);
  b.SetPointerSizing(4, 3).AddPointer(2, 20).AddPointer(1, 20).AddPointer(5, 3);
  b.AddCustomFunction("CF").AddFbClass(1, 0, "BLK").AddFbInstance(1, 0);
  b.SetCallDepth(3);
  b.SetExtensionLevel(25).SetRawArea(64, 64);
  return b;
}

class Vm {
 public:
  explicit Vm(const CodeImageBuilder& builder) : bytes_(builder.Build()) {
    image_ = CodeImage{bytes_.data(), static_cast<uint32_t>(bytes_.size())};
    VmdbTable directory[kVmdbTableCount]{};
    if (SizeVmdbDirectory(image_, directory) != 0) return;
    vmdb = AllocateVmdb(ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    // The directory has to be in the block before addresses are assigned, and the addresses
    // assigned before BuildVmdb fills the tables.
    AssignVmdbAddresses(vmdb, VmdbSize(vmdb));
    if (BuildVmdb(image_, vmdb, false, false) != 0) {
      FreeVmdb(vmdb);
      vmdb = nullptr;
      return;
    }
    InitProgramStates(vmdb);
    status = GetVmdbStatus(vmdb);
    status->flags |= kStatusRunning;
    // The result is only recorded. A refused program still gives a usable Vm, which tests of
    // refused code rely on.
    check = CheckAllPrograms(image_, ProgramCheckLimitsOf(vmdb));
  }
  // One program, index 1.
  explicit Vm(const VmAssembler& program) : Vm(WithProgram(program)) {}
  static CodeImageBuilder WithProgram(const VmAssembler& program) {
    CodeImageBuilder b = TestImage();
    b.AddProgram(program.Bytes());
    return b;
  }
  ~Vm() {
    if (vmdb != nullptr) FreeVmdb(vmdb);
  }
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  uint8_t Run(uint16_t program = 1) {
    return RunProgram(vmdb, status, CodeAt(vmdb, Program(program).code, 2), 0, program);
  }
  ProgramEntry& Program(uint16_t index) { return VmdbTableAs<ProgramEntry>(vmdb, kTablePrograms)[index]; }

  // T must have the element size of the table, since the index is scaled by sizeof(T):
  // Get<int32_t>(kTable32Bit, 5) reads bytes 20 to 23. The index is not checked.
  template <class T>
  T Get(int table, uint32_t index) {
    T v;
    std::memcpy(&v, VmdbTableData(vmdb, table) + index * sizeof(T), sizeof v);
    return v;
  }
  template <class T>
  void Set(int table, uint32_t index, T v) {
    std::memcpy(VmdbTableData(vmdb, table) + index * sizeof(T), &v, sizeof v);
  }
  // One byte per variable index, with a separate bit for each table width, such as kLock8Bit or
  // kLock32Bit.
  uint8_t& Lock(uint32_t index) { return VmdbTableData(vmdb, kTableLockFlags)[index]; }
  uint8_t* Raw() { return VmdbTableData(vmdb, kTableRawArea); }
  // The low four bits are compared as one number, so 3 or 6 does not count as halted.
  bool Halted() const { return (status->flags & 0x000F) == 2; }

  // The queued errors, oldest first: {code, argument, position}.
  std::vector<std::array<uint32_t, 3>> Errors() {
    // Reading empties the queue: a second call gives only errors queued since the first.
    std::vector<std::array<uint32_t, 3>> out;
    uint16_t code, argument;
    uint32_t position;
    while (PopEngineError(vmdb, &code, &argument, &position) != 0) out.push_back({code, argument, position});
    return out;
  }

  Vmdb* vmdb = nullptr;
  VmdbStatus* status = nullptr;
  ProgramCheckResult check;

 private:
  // image_ points into these bytes, so they must not be resized or replaced while the Vm lives.
  std::vector<uint8_t> bytes_;
  CodeImage image_{};
};

}  // namespace velmora::testing
