/*
 * Shifts a byte range of an array as one string of bits and sets or tests single bits of
 * variables. The type code decides the width and the table in each case, and the single-bit work
 * copies the value through a 64-bit word, so alignment does not matter. For a range or an integer
 * variable, an address that does not resolve ends the call before anything is written.
 */
#include "vm/bit_ops.h"

#include <cstring>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

constexpr uint32_t kMaxShifts = 255;

// Bit width of an integer type code; 0 for every other code.
uint32_t IntegerBits(uint16_t type_code) {
  // BOOL counts as 8 bits because it is handled as a whole byte, so bits 0 to 7 of it can be set
  // and tested.
  switch (type_code) {
    case kTypeBool:
    case kTypeSint:
    case kTypeUsint:
      return 8;
    case kTypeInt:
    case kTypeUint:
      return 16;
    case kTypeDint:
    case kTypeUdint:
      return 32;
    case kTypeLint:
    case kTypeUlint:
      return 64;
    default:
      return 0;
  }
}

// First element and element width of an integer array; BOOL arrays are not
// bit strings.
uint8_t* IntegerArray(Vmdb* vmdb, uint16_t type_code, uint16_t array, uint32_t* width) {
  switch (type_code) {
    case kTypeSint:
    case kTypeUsint:
      *width = 1;
      return ByteArrayAddress(vmdb, array);
    case kTypeInt:
    case kTypeUint:
      *width = 2;
      return WordArrayAddress(vmdb, array);
    case kTypeDint:
    case kTypeUdint:
      *width = 4;
      return DwordArrayAddress(vmdb, array);
    case kTypeLint:
    case kTypeUlint:
      *width = 8;
      return LwordArrayAddress(vmdb, array);
    default:
      return nullptr;
  }
}

uint64_t LoadBits(const void* address, uint32_t bytes) {
  uint64_t value = 0;
  std::memcpy(&value, address, bytes);  // little-endian storage
  return value;
}

void StoreBits(void* address, uint32_t bytes, uint64_t value) { std::memcpy(address, &value, bytes); }

}  // namespace

uint8_t ShiftBitString(Vmdb* vmdb, uint16_t type_code, uint16_t array, uint32_t array_count, uint32_t start,
                       uint32_t n, uint32_t shifts, bool right, bool rotate, uint8_t fill) {
  uint32_t width = 0;
  uint8_t* first = IntegerArray(vmdb, type_code, array, &width);
  if (first == nullptr) return 0;
  const uint64_t array_bytes = uint64_t{array_count} * width;
  const uint64_t start_byte = uint64_t{start} * width;
  // n counts bytes while start counts elements: on an INT array of 10 elements, start 3 and n 8
  // cover bytes 6 to 13 of 20. The 64-bit sums keep a large start from wrapping past the test.
  if (n == 0 || start_byte + n > array_bytes || shifts > kMaxShifts) return 0;
  // The compiler's element count is trusted only as far as the block reaches.
  const uint64_t range_address = uint64_t{ToEngine(vmdb, first)} + start_byte;
  if (range_address > UINT32_MAX) return 0;
  auto* bytes = static_cast<uint8_t*>(FromEngine(vmdb, static_cast<EngineAddr>(range_address), n));
  if (bytes == nullptr) return 0;
  if (shifts == 0) return 1;

  // All shifts at once: bit p of the string moves to p + shifts (right) or
  // p - shifts (left); a rotation wraps around the 8n bits, a shift brings in
  // fill bits.
  const std::vector<uint8_t> before(bytes, bytes + n);
  const uint64_t bit_count = uint64_t{n} * 8;
  // On one byte, 10 rotations equal 2. A plain shift keeps the full 10, which puts every source
  // byte outside the range and leaves only fill bits.
  const uint64_t distance = rotate ? shifts % bit_count : shifts;
  const uint8_t fill_byte = fill != 0 ? 0xFF : 0x00;
  auto source = [&](int64_t j) -> unsigned {
    // The remainder of a negative j is negative or zero in C++, hence the second step: j = -1 with
    // n = 4 gives (-1 + 4) % 4 = 3.
    if (rotate) return before[static_cast<size_t>(((j % int64_t{n}) + n) % int64_t{n})];
    return j >= 0 && j < int64_t{n} ? before[static_cast<size_t>(j)] : fill_byte;
  };
  const auto byte_step = static_cast<int64_t>(distance / 8);
  const auto bit_step = static_cast<unsigned>(distance % 8);
  for (int64_t i = 0; i < int64_t{n}; ++i) {
    unsigned value;
    if (right) {
      // Each new byte joins two old neighbours. Bytes 81 00 (hex) shifted right by 1 with fill 0
      // become 40 80: the low bit of the first byte enters the second at the top. With bit_step 0
      // the neighbour is moved by 8 and falls away in the cast below.
      value = (source(i - byte_step) >> bit_step) | (source(i - byte_step - 1) << (8 - bit_step));
    } else {
      value = (source(i + byte_step) << bit_step) | (source(i + byte_step + 1) >> (8 - bit_step));
    }
    bytes[i] = static_cast<uint8_t>(value);
  }
  return 1;
}

void SetVarBit(Vmdb* vmdb, uint16_t type_code, uint16_t source, uint16_t result, uint32_t bit, uint8_t value) {
  switch (type_code) {
    case kTypeReal:
    case kTypeTime:
    case kTypeLreal: {
      uint16_t size = 0;
      const void* from = VarAddress(vmdb, type_code, source, nullptr, &size);
      void* to = VarAddress(vmdb, type_code, result);
      // memmove, because the result may be the source variable itself.
      if (from != nullptr && to != nullptr) std::memmove(to, from, size);
      return;
    }
    case kTypeString:
      StringCopyVar(vmdb, result, source);
      return;
    default:
      break;
  }
  const uint32_t bits = IntegerBits(type_code);
  if (bits == 0) return;
  const void* from = VarAddress(vmdb, type_code, source);
  void* to = VarAddress(vmdb, type_code, result);
  if (from == nullptr || to == nullptr) return;
  uint64_t word = LoadBits(from, bits / 8);
  // The test also keeps the 64-bit shift in its defined range. An INT of 5 with bit 1 set becomes
  // 7; with bit 16 it is stored as 5 again.
  if (bit < bits) {
    const uint64_t mask = uint64_t{1} << bit;
    word = value != 0 ? word | mask : word & ~mask;
  }
  StoreBits(to, bits / 8, word);
}

uint8_t TestVarBit(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t bit) {
  const uint32_t bits = IntegerBits(type_code);
  // Non-integer types have 0 bits, so every bit number fails here.
  if (bit >= bits) return 0;
  const void* address = VarAddress(vmdb, type_code, index);
  if (address == nullptr) return 0;
  return static_cast<uint8_t>((LoadBits(address, bits / 8) >> bit) & 1);
}

}  // namespace velmora
