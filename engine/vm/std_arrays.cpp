/*
 * Adapts the array and byte-image helpers to the operand form of the standard functions. Operand 0
 * names the result variable; some other operands are variable numbers whose values are read here,
 * while others go to the helper as plain numbers, so the two kinds must not be mixed up. Each
 * function returns 1 whatever the helper reports, and the outcome is written to operand 0.
 */
#include "vm/std_arrays.h"

#include "vm/bit_ops.h"
#include "vm/handle_table.h"
#include "vm/value_bytes.h"

namespace velmora {
namespace {

// Create, read and write pass this same type code, so they agree on the element type.
constexpr uint16_t kRunArrayElement = 4;  // DINT

bool Flag(Vmdb* vmdb, uint16_t index) { return StdRead8(vmdb, index) != 0; }

}  // namespace

uint8_t StdArrayCreate(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], RuntimeArrayCreate(vmdb, StdReadDint(vmdb, o[1]), StdReadDint(vmdb, o[2]), kRunArrayElement));
  return 1;
}

uint8_t StdArrayRead(Vmdb* vmdb, const uint16_t* o) {
  uint32_t value = 0;
  // When the read reports 0 the result is forced to 0, which the application cannot tell from an
  // element that holds 0.
  if (RuntimeArrayRead(vmdb, StdReadDint(vmdb, o[1]), StdRead32(vmdb, o[2]), kRunArrayElement, &value) == 0) value = 0;
  StdWrite32(vmdb, o[0], value);
  return 1;
}

uint8_t StdArrayWrite(Vmdb* vmdb, const uint16_t* o) {
  // Copied into a local first because RuntimeArrayWrite takes the value by address.
  const uint32_t value = StdRead32(vmdb, o[3]);
  StdWriteDint(vmdb, o[0], RuntimeArrayWrite(vmdb, StdReadDint(vmdb, o[1]), StdRead32(vmdb, o[2]), kRunArrayElement, &value));
  return 1;
}

uint8_t StdArrayCount(Vmdb* vmdb, const uint16_t* o) {
  // The operand word is itself the count, not a variable number: 12 in o[3] gives 12.
  StdWriteDint(vmdb, o[0], o[3]);
  return 1;
}

uint8_t StdArrayCopy(Vmdb* vmdb, const uint16_t* o) {
  const uint8_t done = CopyTypedArray(vmdb, o[1], o[2], o[3], o[4], o[5], StdReadDint(vmdb, o[6]),
                                      StdReadDint(vmdb, o[7]), StdReadDint(vmdb, o[8]));
  StdWrite8(vmdb, o[0], done);
  return 1;
}

// Shares its operand order with StdBytesToValue, so a change to one layout concerns both.
uint8_t StdValueToBytes(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], StoreValueBytes(vmdb, o[1], o[2], o[3], o[4], StdRead32(vmdb, o[5]), Flag(vmdb, o[6])));
  return 1;
}

uint8_t StdBytesToValue(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], LoadValueBytes(vmdb, o[1], o[2], o[3], o[4], StdRead32(vmdb, o[5]), Flag(vmdb, o[6])));
  return 1;
}

uint8_t StdStringToBytesAt(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], WriteStringToBytes(vmdb, o[1], o[2], o[3], StdRead32(vmdb, o[4]), StdRead32(vmdb, o[5]),
                                            Flag(vmdb, o[6]), Flag(vmdb, o[7])));
  return 1;
}

uint8_t StdBytesToStringAt(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], ReadStringFromBytes(vmdb, o[1], o[2], o[3], StdRead32(vmdb, o[4]), StdRead32(vmdb, o[5]),
                                             Flag(vmdb, o[6]), Flag(vmdb, o[7])));
  return 1;
}

// n counts bytes and, like the start, is unsigned here: a negative one fails
// the range test.
uint8_t StdShiftArrayBits(Vmdb* vmdb, const uint16_t* o) {
  // The last operand is passed on as a whole byte, not reduced to a flag like the two before it.
  const uint8_t done = ShiftBitString(vmdb, o[1], o[2], o[3], StdRead32(vmdb, o[4]), StdRead32(vmdb, o[5]),
                                      StdRead32(vmdb, o[6]), Flag(vmdb, o[7]), Flag(vmdb, o[8]), StdRead8(vmdb, o[9]));
  StdWrite8(vmdb, o[0], done);
  return 1;
}

}  // namespace velmora
