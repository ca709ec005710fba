#pragma once
// Test support for the standard functions and the block registry: a VMDB
// built from a small code image the way a cold start builds one, with values
// set and read through the foundation's typed access (not through the
// accessors under test), and a call of a standard function by number with an
// operand list as the interpreter hands it over.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/handle_heap.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "vm/std_function_table.h"

namespace velmora::testing {

// Every value table holds indexes 1 .. 15; STRING 1 .. 3 hold up to 20 characters.
inline tools::CodeImageBuilder ValueImage() {
  using tools::ValueTable;
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  for (ValueTable table : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit}) {
    b.SetSizing(table, 16, 16, 0);
  }
  b.SetSizing(ValueTable::kTime, 16, 15, 0);  // the highest used TIME index stays below the allocated one
  b.SetSizing(ValueTable::kString, 4, 3, 0);
  b.AddStringSize(20).AddStringSize(20).AddStringSize(20);
  return b;
}

// The image is sized, allocated and built as a cold start does it; the
// image's bytes stay alive with the block.
class TestVmdb {
 public:
  explicit TestVmdb(const tools::CodeImageBuilder& builder = ValueImage()) : bytes_(builder.Build()) {
    image_ = CodeImage{bytes_.data(), static_cast<uint32_t>(bytes_.size())};
    VmdbTable directory[kVmdbTableCount]{};
    sizing = SizeVmdbDirectory(image_, directory);
    if (sizing != 0) return;
    vmdb = AllocateVmdb(ComputeVmdbSize(directory));
    if (vmdb == nullptr) return;
    std::memcpy(vmdb->tables, directory, sizeof directory);
    AssignVmdbAddresses(vmdb, VmdbSize(vmdb));
    build = BuildVmdb(image_, vmdb, false, false);
  }
  ~TestVmdb() {
    if (vmdb != nullptr) {
      ReleaseAppHeap(vmdb);
      FreeVmdb(vmdb);
    }
  }
  TestVmdb(const TestVmdb&) = delete;
  TestVmdb& operator=(const TestVmdb&) = delete;

  const CodeImage& image() const { return image_; }
  bool ok() const { return vmdb != nullptr && sizing == 0 && build == 0; }

  // A variable of the given type code, by memcpy of its bytes.
  template <class T>
  void Set(uint16_t type_code, uint16_t index, T value) {
    void* address = VarAddress(vmdb, type_code, index);
    if (address != nullptr) std::memcpy(address, &value, sizeof value);
  }
  template <class T>
  T Get(uint16_t type_code, uint16_t index) {
    T value{};
    const void* address = VarAddress(vmdb, type_code, index);
    if (address != nullptr) std::memcpy(&value, address, sizeof value);
    return value;
  }
  void SetText(uint16_t index, const char* text) { StringAssignText(vmdb, index, text); }
  std::string Text(uint16_t index) {
    const char* chars = StringChars(vmdb, index);
    return chars != nullptr ? std::string(chars, StringLength(vmdb, index)) : "<none>";
  }

  // Words as the interpreter hands them: number, count, operands.
  uint8_t Call(uint16_t number, std::initializer_list<uint16_t> operands) {
    words_.assign({number, static_cast<uint16_t>(operands.size())});
    words_.insert(words_.end(), operands);
    return CallStandardFunction(vmdb, words_.data());
  }

  VmdbStatus* status() { return GetVmdbStatus(vmdb); }

  uint16_t sizing = 0xFFFF;
  uint16_t build = 0xFFFF;
  Vmdb* vmdb = nullptr;

 private:
  std::vector<uint8_t> bytes_;
  CodeImage image_{};
  std::vector<uint16_t> words_;
};

}  // namespace velmora::testing
