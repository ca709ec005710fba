// The byte-image standard functions (95 array copy, 104/105 values to and
// from bytes, 134 bit shifts, 159/160 strings to and from bytes) with
// arbitrary operand words, operand values and array bytes, as a peer's
// telegram and a wrong code image can bring them: with and without a raw data
// area, where arrays are placed by offsets the input also chooses.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "foundation/vmdb.h"
#include "vm/operand_counts.h"
#include "vm/std_function_table.h"
#include "vm/tests/std_test_vmdb.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::ValueTable;

constexpr uint16_t kNumbers[] = {95, 104, 105, 134, 159, 160};
constexpr uint16_t kMaxOperands = 10;
constexpr uint16_t kDintValues = 12;  // 32-bit indexes 1 .. 12 take values from the input
constexpr uint16_t kBoolValues = 8;   // 8-bit indexes 1 .. 8 likewise, then the array bytes

CodeImageBuilder Image(bool raw_area) {
  CodeImageBuilder b;
  b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(ValueTable::k8Bit, 300, 299, 0).SetSizing(ValueTable::k16Bit, 16, 15, 0);
  b.SetSizing(ValueTable::k32Bit, 32, 31, 0).SetSizing(ValueTable::k64Bit, 16, 15, 0);
  b.SetSizing(ValueTable::kTime, 16, 14, 0).SetSizing(ValueTable::kString, 5, 4, 0);
  b.AddStringSize(0).AddStringSize(8).AddStringSize(20).AddStringSize(255);
  if (raw_area) b.SetExtensionLevel(25).SetRawArea(512, 512);
  b.AddProgram({68, 0});
  return b;
}

// The block as it was built, so that every input starts from it.
struct Fixture {
  velmora::testing::TestVmdb built;
  std::vector<uint8_t> pristine;
  explicit Fixture(bool raw_area) : built(Image(raw_area)) {
    if (!built.ok()) return;
    const auto* block = reinterpret_cast<const uint8_t*>(built.vmdb);
    pristine.assign(block, block + velmora::VmdbSize(built.vmdb));
  }
  velmora::Vmdb* Reset() {
    if (pristine.empty()) return nullptr;
    std::memcpy(built.vmdb, pristine.data(), pristine.size());
    return built.vmdb;
  }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t Dword() { return Word() | static_cast<uint32_t>(Word()) << 16; }
  const uint8_t* Rest(size_t* count) {
    *count = size_ - at_;
    return data_ + at_;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture plain(false);
  static Fixture raw(true);
  Input in(data, size);
  const uint8_t selector = in.Byte();
  velmora::Vmdb* vmdb = ((selector & 0x80) != 0 ? raw : plain).Reset();
  if (vmdb == nullptr) return 0;

  const uint16_t number = kNumbers[(selector & 0x7F) % std::size(kNumbers)];
  const uint16_t count = velmora::StdFunctionOperandCount(number);
  std::vector<uint16_t> call{number, count};
  for (uint16_t i = 0; i < kMaxOperands; ++i) {
    const uint16_t word = in.Word();
    if (i < count) call.push_back(word);
  }

  uint8_t* dints = velmora::VmdbTableData(vmdb, velmora::kTable32Bit);
  for (uint16_t i = 1; i <= kDintValues; ++i) {
    const uint32_t value = in.Dword();
    std::memcpy(dints + 4u * i, &value, sizeof value);
  }
  uint8_t* bytes = velmora::VmdbTableData(vmdb, velmora::kTable8Bit);
  const uint64_t byte_table = velmora::VmdbTableBytes(vmdb, velmora::kTable8Bit);
  for (uint16_t i = 1; i <= kBoolValues; ++i) bytes[i] = in.Byte();
  // What the peer sent lands in the bytes behind them, and in the raw area.
  size_t rest = 0;
  const uint8_t* payload = in.Rest(&rest);
  const size_t into_table = std::min<size_t>(rest, byte_table - (kBoolValues + 1));
  std::memcpy(bytes + kBoolValues + 1, payload, into_table);
  if (uint8_t* area = velmora::VmdbTableData(vmdb, velmora::kTableRawArea)) {
    const uint64_t area_bytes = velmora::VmdbTableBytes(vmdb, velmora::kTableRawArea);
    std::memcpy(area, payload, std::min<uint64_t>(rest, area_bytes));
  }

  velmora::CallStandardFunction(vmdb, call.data());
  return 0;
}
