/*
 * Converts values between elementary types, and between typed storage and text. Load first widens
 * the source into a Source; a switch on the destination type then narrows that and stores it.
 * ConvertInstruction resolves variable indexes and sends STRING pairs to the string routines,
 * while ConvertValue takes plain addresses; both share ConvertNumber, whose Caller argument
 * selects the few cases where their results differ. The text functions reuse Load and
 * StoreInteger. Type codes and source pointers are checked at the public functions, and the
 * helpers in the unnamed namespace rely on that.
 */
#include "foundation/value_convert.h"

#include <cmath>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/number_text.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

// Results depend on the caller in three cases: BOOL to BOOL, BOOL to REAL, LREAL, DINT or TIME,
// and a floating value to USINT or UINT.
enum class Caller { Instruction, Value };

// Relies on the type codes forming two unbroken runs, BOOL to STRING and SINT to ULINT. A type
// whose code lies outside both is turned away by every public function here.
bool IsElementary(uint16_t type_code) {
  return (type_code >= kTypeBool && type_code <= kTypeString) || (type_code >= kTypeSint && type_code <= kTypeUlint);
}

// The default covers DINT, UDINT, TIME and REAL. A STRING would also get 4, so callers must have
// sent STRING elsewhere before they ask for a width.
uint32_t WidthOf(uint16_t type_code) {
  switch (type_code) {
    case kTypeBool:
    case kTypeSint:
    case kTypeUsint:
      return 1;
    case kTypeInt:
    case kTypeUint:
      return 2;
    case kTypeLint:
    case kTypeLreal:
    case kTypeUlint:
      return 8;
    default:
      return 4;
  }
}

// A source value, widened: integers to 64 bits by their own signedness.
struct Source {
  // Tells which field is filled. Integer and Signed share `bits` and are treated differently only
  // on the way to REAL or LREAL, where all ones means -1 for Signed.
  enum Kind { Bool, Integer, Signed, Real, Lreal } kind;
  uint8_t byte = 0;     // Bool
  uint64_t bits = 0;    // Integer (zero-extended) and Signed (sign-extended)
  float real = 0.0f;
  double lreal = 0.0;
};

// A STRING matches no case and comes back as Integer 0 without its storage being read, which lets
// ConvertToString call this before it looks at the type.
Source Load(uint16_t type_code, const void* p) {
  Source s{Source::Integer};
  const auto* bytes = static_cast<const uint8_t*>(p);
  switch (type_code) {
    case kTypeBool:
      s.kind = Source::Bool;
      s.byte = *bytes;
      break;
    case kTypeSint:
      s.kind = Source::Signed;
      // The cast to int8_t must come before the widening: byte 0xFE becomes -2 and fills the upper
      // bits with ones. Widened directly it would be 254.
      s.bits = static_cast<uint64_t>(int64_t{static_cast<int8_t>(*bytes)});
      break;
    case kTypeInt:
      s.kind = Source::Signed;
      s.bits = static_cast<uint64_t>(int64_t{static_cast<int16_t>(LoadU16(bytes))});
      break;
    case kTypeDint:
      s.kind = Source::Signed;
      s.bits = static_cast<uint64_t>(int64_t{static_cast<int32_t>(LoadU32(bytes))});
      break;
    case kTypeLint:
      s.kind = Source::Signed;
      s.bits = LoadU64(bytes);
      break;
    case kTypeUsint:
      s.bits = *bytes;
      break;
    case kTypeUint:
      s.bits = LoadU16(bytes);
      break;
    case kTypeUdint:
    case kTypeTime:
      s.bits = LoadU32(bytes);
      break;
    case kTypeUlint:
      s.bits = LoadU64(bytes);
      break;
    case kTypeReal:
      s.kind = Source::Real;
      // Copied bytewise because the address may be unaligned.
      std::memcpy(&s.real, bytes, sizeof s.real);
      break;
    case kTypeLreal:
      s.kind = Source::Lreal;
      std::memcpy(&s.lreal, bytes, sizeof s.lreal);
      break;
  }
  return s;
}

// Truncation toward zero into an intermediate integer, saturating at its
// limits, NaN as 0; the result's bits as the intermediate extends them.
uint64_t Truncate(double x, bool is_signed, uint32_t bits) {
  // A NaN fails both range tests of the signed branch and would reach the integer cast, which is
  // undefined for it.
  if (std::isnan(x)) return 0;
  if (is_signed) {
    // The limit is a power of two, which a double holds exactly; 2^63 - 1 would be rounded. Hence
    // the test is >= against the first value too large.
    const double limit = std::ldexp(1.0, static_cast<int>(bits) - 1);  // 2^31 or 2^63
    if (x >= limit) return bits == 32 ? uint64_t{INT32_MAX} : uint64_t{INT64_MAX};
    if (x <= -limit) return static_cast<uint64_t>(bits == 32 ? int64_t{INT32_MIN} : INT64_MIN);
    return static_cast<uint64_t>(static_cast<int64_t>(x));
  }
  const double limit = std::ldexp(1.0, static_cast<int>(bits));  // 2^32 or 2^64
  // Values between -1 and 0 go on to the cast, where -0.5 truncates to 0; -1.0 and below stop
  // here, as they have no unsigned result.
  if (!(x > -1.0)) return 0;
  if (x >= limit) return bits == 32 ? uint64_t{UINT32_MAX} : UINT64_MAX;
  return static_cast<uint64_t>(x);
}

uint64_t FloatToInteger(double x, uint16_t dest_type, Caller caller) {
  switch (dest_type) {
    case kTypeLint:
      return Truncate(x, true, 64);
    case kTypeUlint:
      return Truncate(x, false, 64);
    case kTypeTime:
    case kTypeUdint:
      return Truncate(x, false, 32);
    case kTypeUsint:
    case kTypeUint:
      // The signedness shows in large values too. 3e9 to UINT saturates at 0x7FFFFFFF for the
      // instruction and is stored as 65535; for ConvertValue it fits as 0xB2D05E00 and is stored
      // as 0x5E00, 24064.
      return Truncate(x, caller == Caller::Instruction, 32);
    default:  // DINT, SINT, INT
      return Truncate(x, true, 32);
  }
}

// Writes exactly the destination's width, so neighbouring bytes stay untouched: 300 (0x012C)
// stored as USINT leaves 0x2C, 44.
void StoreInteger(void* dest, uint16_t dest_type, uint64_t bits) {
  // Little-endian: the low bytes are the value cut to the width.
  std::memcpy(dest, &bits, WidthOf(dest_type));
}

void ConvertNumber(void* dest, const void* source, uint16_t dest_type, uint16_t source_type, Caller caller) {
  // Equal types are copied byte for byte, and memmove allows both to be the same storage. BOOL is
  // left out because ConvertValue has to reduce its byte to 0 or 1.
  if (dest_type == source_type && dest_type != kTypeBool) {
    std::memmove(dest, source, WidthOf(dest_type));
    return;
  }
  // The source is read completely before anything is written, so overlapping locations do no harm.
  const Source s = Load(source_type, source);
  const bool as_truth = caller == Caller::Instruction;  // the instruction reads a BOOL as 0/1 for some targets
  switch (dest_type) {
    case kTypeBool: {
      uint8_t truth = 0;
      switch (s.kind) {
        case Source::Bool:
          // The instruction passes the byte on as it is, so 5 stays 5; ConvertValue stores 1 for
          // it.
          truth = caller == Caller::Instruction ? s.byte : (s.byte != 0 ? 1 : 0);
          break;
        case Source::Integer:
        case Source::Signed:
          truth = s.bits != 0 ? 1 : 0;
          break;
        case Source::Real:
          // A NaN is unequal to zero and gives 1; negative zero gives 0.
          truth = s.real != 0.0f ? 1 : 0;
          break;
        case Source::Lreal:
          truth = s.lreal != 0.0 ? 1 : 0;
          break;
      }
      *static_cast<uint8_t*>(dest) = truth;
      return;
    }
    case kTypeReal:
    case kTypeLreal: {
      double wide = 0.0;
      float narrow = 0.0f;
      switch (s.kind) {
        case Source::Bool:
          narrow = as_truth ? (s.byte != 0 ? 1.0f : 0.0f) : static_cast<float>(s.byte);
          wide = narrow;
          break;
        case Source::Integer:
          // REAL is taken straight from the 64-bit integer. Going through `wide` would round twice
          // and could end on a neighbouring REAL.
          narrow = static_cast<float>(s.bits);
          wide = static_cast<double>(s.bits);
          break;
        case Source::Signed:
          narrow = static_cast<float>(static_cast<int64_t>(s.bits));
          wide = static_cast<double>(static_cast<int64_t>(s.bits));
          break;
        case Source::Real:
          narrow = s.real;
          wide = s.real;
          break;
        case Source::Lreal:
          narrow = static_cast<float>(s.lreal);
          wide = s.lreal;
          break;
      }
      if (dest_type == kTypeReal) {
        std::memcpy(dest, &narrow, sizeof narrow);
      } else {
        std::memcpy(dest, &wide, sizeof wide);
      }
      return;
    }
    default: {
      uint64_t bits = 0;
      switch (s.kind) {
        case Source::Bool:
          // A BOOL byte of 5 becomes 1 only when the instruction writes a DINT or TIME; the other
          // integer targets, and ConvertValue throughout, receive 5.
          bits = as_truth && (dest_type == kTypeDint || dest_type == kTypeTime) ? (s.byte != 0 ? 1 : 0) : s.byte;
          break;
        case Source::Integer:
        case Source::Signed:
          bits = s.bits;
          break;
        case Source::Real:
          bits = FloatToInteger(s.real, dest_type, caller);
          break;
        case Source::Lreal:
          bits = FloatToInteger(s.lreal, dest_type, caller);
          break;
      }
      StoreInteger(dest, dest_type, bits);
      return;
    }
  }
}

// The string routines find the destination by its index, so only the source comes as an address.
void ConvertToString(Vmdb* vmdb, uint16_t dest_index, uint16_t source_index, uint16_t source_type,
                     const void* source) {
  const Source s = Load(source_type, source);
  switch (source_type) {
    case kTypeString:
      StringCopyVar(vmdb, dest_index, source_index);
      break;
    case kTypeBool:
      StringFromBool(vmdb, dest_index, s.byte);
      break;
    case kTypeSint:
    case kTypeInt:
    case kTypeDint:
      StringFromDint(vmdb, dest_index, static_cast<int32_t>(s.bits));
      break;
    case kTypeTime:
      StringFromTime(vmdb, dest_index, static_cast<uint32_t>(s.bits));
      break;
    case kTypeUsint:
    case kTypeUint:
    case kTypeUdint:
      StringFromUnsigned(vmdb, dest_index, static_cast<uint32_t>(s.bits));
      break;
    case kTypeLint:
    case kTypeUlint:
      StringFromInt64(vmdb, dest_index, static_cast<int64_t>(s.bits));
      break;
    case kTypeReal:
      StringFromReal(vmdb, dest_index, s.real);
      break;
    case kTypeLreal:
      StringFromLreal(vmdb, dest_index, s.lreal);
      break;
  }
}

void ConvertFromString(Vmdb* vmdb, void* dest, uint16_t dest_type, uint16_t source_index) {
  switch (dest_type) {
    // Decided by StringIsEmpty alone, without reading a number from the text; TextToValue, by
    // contrast, parses the text for a BOOL.
    case kTypeBool:
      *static_cast<uint8_t*>(dest) = StringIsEmpty(vmdb, source_index) != 0 ? 0 : 1;
      break;
    case kTypeSint:
    case kTypeInt:
    case kTypeDint:
    case kTypeTime:
    case kTypeUsint:
    case kTypeUint:
      // Types narrower than 32 bits keep the low bytes of the parsed number, so 300 into a USINT
      // gives 44.
      StoreInteger(dest, dest_type, static_cast<uint32_t>(StringToDint(vmdb, source_index)));
      break;
    case kTypeUdint:
      StoreU32(dest, StringToUnsigned(vmdb, source_index));
      break;
    case kTypeLint:
    case kTypeUlint:
      StoreU64(dest, static_cast<uint64_t>(StringToInt64(vmdb, source_index)));
      break;
    case kTypeReal: {
      const float value = StringToReal(vmdb, source_index);
      std::memcpy(dest, &value, sizeof value);
      break;
    }
    case kTypeLreal: {
      const double value = StringToLreal(vmdb, source_index);
      std::memcpy(dest, &value, sizeof value);
      break;
    }
  }
}

}  // namespace

void ConvertInstruction(Vmdb* vmdb, uint16_t dest_index, uint16_t source_index, uint16_t dest_type,
                        uint16_t source_type) {
  if (!IsElementary(dest_type) || !IsElementary(source_type)) return;
  void* dest = VarAddress(vmdb, dest_type, dest_index);
  const void* source = VarAddress(vmdb, source_type, source_index);
  if (dest == nullptr || source == nullptr) return;
  // The destination is tested first so that STRING to STRING lands in ConvertToString;
  // ConvertFromString has no case for a STRING destination.
  if (dest_type == kTypeString) {
    ConvertToString(vmdb, dest_index, source_index, source_type, source);
  } else if (source_type == kTypeString) {
    ConvertFromString(vmdb, dest, dest_type, source_index);
  } else {
    ConvertNumber(dest, source, dest_type, source_type, Caller::Instruction);
  }
}

void ConvertValue(void* dest, const void* source, uint16_t dest_type, uint16_t source_type) {
  // Masked before the range test, so bits in the high byte do not make a code invalid here.
  // ConvertInstruction tests its codes unmasked.
  dest_type &= 0xFF;
  source_type &= 0xFF;
  if (dest == nullptr || source == nullptr) return;
  if (!IsElementary(dest_type) || !IsElementary(source_type)) return;
  // The string routines need a variable index, and a plain address has none.
  if (dest_type == kTypeString || source_type == kTypeString) return;
  ConvertNumber(dest, source, dest_type, source_type, Caller::Value);
}

void ValueToText(const void* value, uint16_t type_code, char* buffer) {
  // Written before any check, so every early return leaves a valid empty text. The buffer itself
  // must not be null.
  buffer[0] = '\0';
  if (value == nullptr || !IsElementary(type_code) || type_code == kTypeString) return;
  const Source s = Load(type_code, value);
  switch (type_code) {
    case kTypeBool:
      // The byte is shown as a signed number and not reduced to 0 or 1: 0xFF is written as -1.
      FormatDint(buffer, static_cast<int8_t>(s.byte));
      break;
    case kTypeSint:
    case kTypeInt:
    case kTypeDint:
      FormatDint(buffer, static_cast<int32_t>(s.bits));
      break;
    case kTypeUsint:
    case kTypeUint:
    case kTypeUdint:
    case kTypeTime:
      FormatUnsigned(buffer, static_cast<uint32_t>(s.bits));
      break;
    case kTypeLint:
    case kTypeUlint:
      FormatInt64(buffer, static_cast<int64_t>(s.bits));
      break;
    case kTypeReal:
      FormatLreal(buffer, s.real);
      break;
    case kTypeLreal:
      FormatLreal(buffer, s.lreal);
      break;
  }
}

void VarToText(Vmdb* vmdb, uint16_t type_code, uint16_t index, char* buffer) {
  // An unresolved variable arrives as null and ends as the empty text.
  ValueToText(VarAddress(vmdb, type_code, index), type_code, buffer);
}

void TextToValue(void* value, uint16_t type_code, const char* text) {
  if (value == nullptr || !IsElementary(type_code) || type_code == kTypeString) return;
  switch (type_code) {
    case kTypeBool:
      *static_cast<uint8_t*>(value) = TextToDint(text) != 0 ? 1 : 0;
      break;
    case kTypeLint:
    case kTypeUlint:
      StoreU64(value, static_cast<uint64_t>(TextToInt64(text)));
      break;
    case kTypeReal: {
      // Parsed in double precision and rounded once to REAL.
      const auto real = static_cast<float>(TextToLreal(text));
      std::memcpy(value, &real, sizeof real);
      break;
    }
    case kTypeLreal: {
      const double lreal = TextToLreal(text);
      std::memcpy(value, &lreal, sizeof lreal);
      break;
    }
    default:  // SINT, USINT, INT, UINT, DINT, UDINT, TIME
      // Only the low bytes are kept: a parsed -1 stores 65535 in a UINT and 255 in a USINT.
      StoreInteger(value, type_code, static_cast<uint32_t>(TextToDint(text)));
      break;
  }
}

void TextToVar(Vmdb* vmdb, uint16_t type_code, uint16_t index, const char* text) {
  TextToValue(VarAddress(vmdb, type_code, index), type_code, text);
}

}  // namespace velmora
