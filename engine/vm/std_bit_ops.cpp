/*
 * Implements the bit string functions: logic, shifts and rotates, splitting and joining of words,
 * single bits and byte order. The logic and shift entry points just pick a width and an operation
 * and hand over to Combine, Complement or Shift, which read the inputs through the Width's
 * function pointers, compute in 64 bits and write back. Operands are variable numbers with the
 * result first, apart from the type codes that the bit and swap functions take as plain numbers.
 * Every function returns 1, even where nothing was written.
 */
#include "vm/std_bit_ops.h"

#include <cstring>

#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "vm/bit_ops.h"
#include "vm/std_function_table.h"

namespace velmora {
namespace {

// One of the four raw widths; values travel as u64, masked to the width.
struct Width {
  // Must be a power of two, because Shift reduces its count with bits - 1.
  uint32_t bits;
  uint64_t (*read)(Vmdb*, uint16_t);
  void (*write)(Vmdb*, uint16_t, uint64_t);
  // 64 is handled apart because shifting a 64-bit value by 64 is undefined in C++.
  uint64_t Mask() const { return bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }
};

// The lambdas capture nothing, so they convert to the plain function pointers that Width holds.
// The cast in each narrower write drops bits above the width.
constexpr Width kByte{8, [](Vmdb* v, uint16_t i) -> uint64_t { return StdRead8(v, i); },
                      [](Vmdb* v, uint16_t i, uint64_t x) { StdWrite8(v, i, static_cast<uint8_t>(x)); }};
constexpr Width kWord{16, [](Vmdb* v, uint16_t i) -> uint64_t { return StdRead16(v, i); },
                      [](Vmdb* v, uint16_t i, uint64_t x) { StdWrite16(v, i, static_cast<uint16_t>(x)); }};
constexpr Width kDword{32, [](Vmdb* v, uint16_t i) -> uint64_t { return StdRead32(v, i); },
                       [](Vmdb* v, uint16_t i, uint64_t x) { StdWrite32(v, i, static_cast<uint32_t>(x)); }};
constexpr Width kLword{64, [](Vmdb* v, uint16_t i) -> uint64_t { return StdRead64(v, i); },
                       [](Vmdb* v, uint16_t i, uint64_t x) { StdWrite64(v, i, x); }};

enum class Logic { kAnd, kOr, kXor };
enum class Move { kRotateLeft, kRotateRight, kShiftLeft, kShiftRight };

// Both inputs are read before the result is written, so the result may be the same variable as an
// input. No mask is needed: inputs with clear upper bits give a result with clear upper bits.
uint8_t Combine(Vmdb* vmdb, const uint16_t* operands, const Width& w, Logic op) {
  const uint64_t a = w.read(vmdb, operands[1]);
  const uint64_t b = w.read(vmdb, operands[2]);
  const uint64_t r = op == Logic::kAnd ? a & b : op == Logic::kOr ? a | b : a ^ b;
  w.write(vmdb, operands[0], r);
  return 1;
}

uint8_t Complement(Vmdb* vmdb, const uint16_t* operands, const Width& w) {
  // The complement also sets the bits above the width, so they are masked off: BYTE 0x0F gives
  // 0xF0.
  w.write(vmdb, operands[0], ~w.read(vmdb, operands[1]) & w.Mask());
  return 1;
}

// Tells whether a right shift fills with zeros. Without a status the answer is false, and Shift
// then fills with the sign bit.
bool LogicalShift(Vmdb* vmdb) {
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  return status != nullptr && (status->options & kOptionShiftZeroFill) != 0;
}

// A count equal to the width means no change: only count mod width is used.
uint8_t Shift(Vmdb* vmdb, const uint16_t* operands, const Width& w, Move move) {
  const uint64_t a = w.read(vmdb, operands[1]);
  // The count is read at the same width as the value. For a BYTE, 9 acts as 1, and 0xFF, a count
  // of -1, acts as 7.
  const uint32_t count = static_cast<uint32_t>(w.read(vmdb, operands[2])) & (w.bits - 1);
  const uint64_t mask = w.Mask();
  uint64_t r = a;
  // Skipping zero also protects the rotates, where bits - count would be 64 for an LWORD and the
  // shift undefined.
  if (count != 0) {
    switch (move) {
      case Move::kRotateLeft:
        // The bits pushed out on the left come back on the right: BYTE 0x81 by 1 gives 0x102 |
        // 0x01, masked to 0x03.
        r = ((a << count) | (a >> (w.bits - count))) & mask;
        break;
      case Move::kRotateRight:
        // The mirror case: BYTE 0x81 by 1 gives 0x40 | 0x4080, masked to 0xC0.
        r = ((a >> count) | (a << (w.bits - count))) & mask;
        break;
      case Move::kShiftLeft:
        r = (a << count) & mask;
        break;
      case Move::kShiftRight: {
        r = a >> count;
        // The sign is the top bit of the width, not bit 63, since values are held zero-extended.
        const bool negative = (a >> (w.bits - 1)) & 1;
        // Fills the vacated top bits with ones. BYTE 0x90 by 2 gives 0x24; the mask shifted by 2
        // is 0x3F, its complement within the byte 0xC0, and the result 0xE4. With the zero-fill
        // option it stays 0x24.
        if (negative && !LogicalShift(vmdb)) r |= ~(mask >> count) & mask;
        break;
      }
    }
  }
  w.write(vmdb, operands[0], r);
  return 1;
}

// Takes bytes from the low end and pushes them in from the right, so the first one taken ends up
// highest: 0x1234 with 2 bytes goes through 0x34 to 0x3412. Bytes of value beyond the given number
// are ignored.
uint64_t ReverseBytes(uint64_t value, uint32_t bytes) {
  uint64_t r = 0;
  for (uint32_t i = 0; i < bytes; ++i) r = r << 8 | ((value >> (8 * i)) & 0xFF);
  return r;
}

}  // namespace

// The operation and width are fixed here, so Combine needs no type code among the operands.
uint8_t StdAndByte(Vmdb* v, const uint16_t* o) { return Combine(v, o, kByte, Logic::kAnd); }
uint8_t StdOrByte(Vmdb* v, const uint16_t* o) { return Combine(v, o, kByte, Logic::kOr); }
uint8_t StdXorByte(Vmdb* v, const uint16_t* o) { return Combine(v, o, kByte, Logic::kXor); }
uint8_t StdNotByte(Vmdb* v, const uint16_t* o) { return Complement(v, o, kByte); }
uint8_t StdAndWord(Vmdb* v, const uint16_t* o) { return Combine(v, o, kWord, Logic::kAnd); }
uint8_t StdOrWord(Vmdb* v, const uint16_t* o) { return Combine(v, o, kWord, Logic::kOr); }
uint8_t StdXorWord(Vmdb* v, const uint16_t* o) { return Combine(v, o, kWord, Logic::kXor); }
uint8_t StdNotWord(Vmdb* v, const uint16_t* o) { return Complement(v, o, kWord); }
uint8_t StdAndDword(Vmdb* v, const uint16_t* o) { return Combine(v, o, kDword, Logic::kAnd); }
uint8_t StdOrDword(Vmdb* v, const uint16_t* o) { return Combine(v, o, kDword, Logic::kOr); }
uint8_t StdXorDword(Vmdb* v, const uint16_t* o) { return Combine(v, o, kDword, Logic::kXor); }
uint8_t StdNotDword(Vmdb* v, const uint16_t* o) { return Complement(v, o, kDword); }
uint8_t StdAndLword(Vmdb* v, const uint16_t* o) { return Combine(v, o, kLword, Logic::kAnd); }
uint8_t StdOrLword(Vmdb* v, const uint16_t* o) { return Combine(v, o, kLword, Logic::kOr); }
uint8_t StdXorLword(Vmdb* v, const uint16_t* o) { return Combine(v, o, kLword, Logic::kXor); }
uint8_t StdNotLword(Vmdb* v, const uint16_t* o) { return Complement(v, o, kLword); }

// The shift count is operand 2 and has the same width as the value, so an LWORD shift reads a
// 64-bit count.
uint8_t StdRolByte(Vmdb* v, const uint16_t* o) { return Shift(v, o, kByte, Move::kRotateLeft); }
uint8_t StdRorByte(Vmdb* v, const uint16_t* o) { return Shift(v, o, kByte, Move::kRotateRight); }
uint8_t StdShlByte(Vmdb* v, const uint16_t* o) { return Shift(v, o, kByte, Move::kShiftLeft); }
uint8_t StdShrByte(Vmdb* v, const uint16_t* o) { return Shift(v, o, kByte, Move::kShiftRight); }
uint8_t StdRolWord(Vmdb* v, const uint16_t* o) { return Shift(v, o, kWord, Move::kRotateLeft); }
uint8_t StdRorWord(Vmdb* v, const uint16_t* o) { return Shift(v, o, kWord, Move::kRotateRight); }
uint8_t StdShlWord(Vmdb* v, const uint16_t* o) { return Shift(v, o, kWord, Move::kShiftLeft); }
uint8_t StdShrWord(Vmdb* v, const uint16_t* o) { return Shift(v, o, kWord, Move::kShiftRight); }
uint8_t StdRolDword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kDword, Move::kRotateLeft); }
uint8_t StdRorDword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kDword, Move::kRotateRight); }
uint8_t StdShlDword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kDword, Move::kShiftLeft); }
uint8_t StdShrDword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kDword, Move::kShiftRight); }
uint8_t StdRolLword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kLword, Move::kRotateLeft); }
uint8_t StdRorLword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kLword, Move::kRotateRight); }
uint8_t StdShlLword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kLword, Move::kShiftLeft); }
uint8_t StdShrLword(Vmdb* v, const uint16_t* o) { return Shift(v, o, kLword, Move::kShiftRight); }

uint8_t StdLowByte(Vmdb* v, const uint16_t* o) {
  // The cast keeps the low 8 bits: 0x1234 gives 0x34, and StdHighByte gives 0x12.
  StdWrite8(v, o[0], static_cast<uint8_t>(StdRead16(v, o[1])));
  return 1;
}

uint8_t StdHighByte(Vmdb* v, const uint16_t* o) {
  StdWrite8(v, o[0], static_cast<uint8_t>(StdRead16(v, o[1]) >> 8));
  return 1;
}

uint8_t StdLowWord(Vmdb* v, const uint16_t* o) {
  StdWrite16(v, o[0], static_cast<uint16_t>(StdRead32(v, o[1])));
  return 1;
}

uint8_t StdHighWord(Vmdb* v, const uint16_t* o) {
  StdWrite16(v, o[0], static_cast<uint16_t>(StdRead32(v, o[1]) >> 16));
  return 1;
}

uint8_t StdMakeWord(Vmdb* v, const uint16_t* o) {
  // The first input becomes the high byte: 0x12 and 0x34 give 0x1234.
  StdWrite16(v, o[0], static_cast<uint16_t>(StdRead8(v, o[1]) << 8 | StdRead8(v, o[2])));
  return 1;
}

uint8_t StdMakeDword(Vmdb* v, const uint16_t* o) {
  // Widened to unsigned before the shift; otherwise the 16-bit value would be promoted to a signed
  // int and a set top bit would land in its sign.
  StdWrite32(v, o[0], uint32_t{StdRead16(v, o[1])} << 16 | StdRead16(v, o[2]));
  return 1;
}

// Takes nine operands: the result and eight BOOLs, with o[1] going to bit 0 and o[8] to bit 7.
// TRUE in o[1] and o[3] alone gives 0x05.
uint8_t StdBoolsToByte(Vmdb* v, const uint16_t* o) {
  uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    if (StdRead8(v, o[1 + i]) != 0) byte |= static_cast<uint8_t>(1u << i);
  }
  StdWrite8(v, o[0], byte);
  return 1;
}

// Operands: result, type#, source#, bit DINT, value BOOL.
uint8_t StdSetBit(Vmdb* v, const uint16_t* o) {
  // The source number goes before the result number in this call, unlike in the operand list. The
  // bit number is read unsigned, so -1 arrives as 4294967295.
  SetVarBit(v, o[1], o[2], o[0], StdRead32(v, o[3]), StdRead8(v, o[4]));
  return 1;
}

// Operands: result BOOL, type#, var#, bit DINT.
uint8_t StdTestBit(Vmdb* v, const uint16_t* o) {
  StdWrite8(v, o[0], TestVarBit(v, o[1], o[2], StdRead32(v, o[3])));
  return 1;
}

// Operands: result, type#, var#. Only 16- and 32-bit integers are reversed;
// 64-bit integers and the other types are copied as they are.
uint8_t StdSwapBytes(Vmdb* v, const uint16_t* o) {
  // The type code is the operand word itself; it selects the access width for both source and
  // result.
  const uint16_t type_code = o[1];
  switch (type_code) {
    case kTypeInt:
    case kTypeUint:
      StdWrite16(v, o[0], static_cast<uint16_t>(ReverseBytes(StdRead16(v, o[2]), 2)));
      return 1;
    case kTypeDint:
    case kTypeUdint:
      StdWrite32(v, o[0], static_cast<uint32_t>(ReverseBytes(StdRead32(v, o[2]), 4)));
      return 1;
    case kTypeString:
      // A STRING goes through its own copy routine instead of the flat byte copy used for the
      // types below.
      StringCopyVar(v, o[0], o[2]);
      return 1;
    case kTypeBool:
    case kTypeSint:
    case kTypeUsint:
    case kTypeReal:
    case kTypeTime:
    case kTypeLint:
    case kTypeUlint:
    case kTypeLreal: {
      uint16_t size = 0;
      const void* from = VarAddress(v, type_code, o[2], nullptr, &size);
      void* to = VarAddress(v, type_code, o[0]);
      // The size comes from the source and holds for the target too, as both have the same type
      // code. memmove also copes with source and result being one variable.
      if (from != nullptr && to != nullptr) std::memmove(to, from, size);
      return 1;
    }
    default:
      // An unknown type code leaves the result variable untouched.
      return 1;
  }
}

}  // namespace velmora
