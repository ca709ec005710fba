#pragma once
// Arguments beyond the fixed-type ones of BlockParams: variables of a type
// the call names (generic parameter sets), 16-bit counts and offsets, STRING
// values and array parameters. Like BlockParams they read no parameter word
// beyond the count word and reach variables only through the typed
// accessors; the writers here are for the blocks that write whatever the
// lock bits say.
#include <cstdint>

#include "blocks/block_call.h"

namespace velmora {

struct StringValue;

// The word of parameter i taken as a constant (a type code, an element
// count); 0 when the call gives no such word.
uint16_t ArgConstant(const BlockCall& c, int i);

// The variable of parameter i in the table of `type_code`, with its byte
// size; null when the parameter is missing or names no variable.
void* ArgAddress(const BlockCall& c, int i, uint16_t type_code, uint16_t* size = nullptr);

// 16-bit variables (INT or UINT) taken as signed.
int16_t ArgInt16(const BlockCall& c, int i);
void SetArgInt16(const BlockCall& c, int i, int16_t value);

// The STRING of parameter i, or null.
StringValue* ArgString(const BlockCall& c, int i);

// The characters of a STRING up to its first NUL, within its maximum length.
uint32_t StringTextLength(const StringValue* value);

// The text of a STRING argument as a NUL-terminated copy, for calls that
// take C texts (file names, port settings). Empty for a missing parameter.
struct ArgText {
  ArgText(const BlockCall& c, int i);
  const char* c_str() const { return text; }
  char text[256];
};

// An array parameter (variable index at word i, element count at word i + 1)
// whose elements all lie inside the one table that holds the first (a value
// table, the raw data area or, for STRING arrays, the STRING area). A hostile or damaged image
// cannot make an array reach past it: an array that does not fit has no
// address.
struct ArrayArg {
  uint8_t* first = nullptr;  // null: no array
  uint32_t count = 0;        // elements, from the call
  uint32_t stride = 0;       // bytes from one element to the next

  uint8_t* At(uint32_t k) const { return first + static_cast<uint64_t>(k) * stride; }
};

// Elements of an elementary type (STRING included: its elements lie the
// first element's maximum length + 3 bytes apart).
ArrayArg TypedArrayArg(const BlockCall& c, int i, uint16_t type_code);
// USINT arrays and REAL arrays, by their fixed-width address helpers.
ArrayArg ByteArrayArg(const BlockCall& c, int i);
ArrayArg RealArrayArg(const BlockCall& c, int i);

}  // namespace velmora
