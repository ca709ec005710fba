/*
 * Adapts the engine's symbol, variable-property and parameter routines to the calling form of the
 * standard functions. A call passes an array of operand words: the first names the result
 * variable, while the rest are either read as variables through the StdRead and string helpers or
 * handed on as plain numbers. The handle functions work in two steps, one storing a 32-bit handle
 * and a later call turning it back into a symbol entry. No state is kept here between calls, and
 * the return value is 1 even when the underlying routine reports failure.
 */
#include "vm/std_variables.h"

#include <cstring>

#include "foundation/string_value.h"
#include "foundation/symbol_table.h"
#include "foundation/typed_access.h"
#include "foundation/variable_properties.h"
#include "vm/std_function_table.h"
#include "vm/system_info.h"

namespace velmora {
namespace {

uint8_t Bool(bool value) { return value ? 1 : 0; }

// The characters of a STRING operand; "" for an index that names no STRING.
const char* Text(Vmdb* vmdb, uint16_t index) {
  const char* text = StringChars(vmdb, index);
  return text != nullptr ? text : "";
}

// The handle is resolved anew on each call instead of keeping an entry pointer. The result can be
// null, which StdVarHandleType tests for.
SymbolEntry* HandleEntry(Vmdb* vmdb, uint16_t handle_index) {
  return SymbolFromHandle(vmdb, StdRead32(vmdb, handle_index));
}

// Callers compute the value before this call, so inputs are read before the result is written and
// both may use the same variable.
uint8_t WriteBool(Vmdb* vmdb, const uint16_t* operands, bool value) {
  StdWrite8(vmdb, operands[0], Bool(value));
  return 1;
}

}  // namespace

uint8_t StdStampNowUtc(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands, StampVariableNowUtc(vmdb, operands[1], operands[2]) != 0);
}

uint8_t StdVarHandleByName(Vmdb* vmdb, const uint16_t* operands) {
  StdWrite32(vmdb, operands[0], SymbolHandle(vmdb, FindSymbolByName(vmdb, Text(vmdb, operands[1]))));
  return 1;
}

uint8_t StdVarHandleByIndex(Vmdb* vmdb, const uint16_t* operands) {
  // Both lookup numbers are the operand words themselves; no variable is read for them.
  StdWrite32(vmdb, operands[0], SymbolHandle(vmdb, FindSymbolByIndex(vmdb, operands[1], operands[2])));
  return 1;
}

uint8_t StdVarHandleName(Vmdb* vmdb, const uint16_t* operands) {
  StringAssignText(vmdb, operands[0], SymbolName(vmdb, HandleEntry(vmdb, operands[1])));
  return 1;
}

uint8_t StdVarHandleText(Vmdb* vmdb, const uint16_t* operands) {
  // The short text fills a 16-byte block and need not end in a NUL.
  const uint8_t* text = SymbolShortText(vmdb, HandleEntry(vmdb, operands[1]));
  // The bound keeps the scan inside the block: "Pump" and a NUL give 4, sixteen characters without
  // a NUL give 16, and a null text gives 0.
  const uint32_t length = text != nullptr ? static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(text),
                                                                           kSymbolShortTextSize))
                                          : 0;
  StringAssignBytes(StringValueAt(vmdb, operands[0]), text, length);
  return 1;
}

uint8_t StdVarHandleType(Vmdb* vmdb, const uint16_t* operands) {
  const SymbolEntry* entry = HandleEntry(vmdb, operands[1]);
  StringAssignText(vmdb, operands[0], entry != nullptr ? SymbolTypeName(vmdb, entry) : "");
  return 1;
}

uint8_t StdTestVarFlag(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands, TestVariableBit(vmdb, operands[1], operands[2], StdRead32(vmdb, operands[3])) != 0);
}

uint8_t StdSetVarFlag(Vmdb* vmdb, const uint16_t* operands) {
  const uint16_t done =
      SetVariableBit(vmdb, operands[1], operands[2], StdRead32(vmdb, operands[3]), StdRead8(vmdb, operands[4]));
  // The result tells whether the call succeeded, not the state of the bit.
  return WriteBool(vmdb, operands, done != 0);
}

uint8_t StdGetVarDate(Vmdb* vmdb, const uint16_t* operands) {
  StdWrite32(vmdb, operands[0], GetVariableDate(vmdb, operands[1], operands[2]));
  return 1;
}

uint8_t StdSetVarDate(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands, SetVariableDate(vmdb, operands[1], operands[2], StdRead32(vmdb, operands[3])) != 0);
}

uint8_t StdGetVarTime(Vmdb* vmdb, const uint16_t* operands) {
  StdWrite32(vmdb, operands[0], GetVariableTime(vmdb, operands[1], operands[2]));
  return 1;
}

uint8_t StdSetVarTime(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands, SetVariableTime(vmdb, operands[1], operands[2], StdRead32(vmdb, operands[3])) != 0);
}

uint8_t StdStampNow(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands, StampVariableNow(vmdb, operands[1], operands[2]) != 0);
}

uint8_t StdGetParameter(Vmdb* vmdb, const uint16_t* operands) {
  // Nothing is written here: the result variable's index goes to GetParameterValue.
  GetParameterValue(vmdb, operands[1], StringChars(vmdb, operands[2]), operands[0], operands[3]);
  return 1;
}

uint8_t StdSetParameter(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands, SetParameterValue(vmdb, operands[1], StringChars(vmdb, operands[2]), operands[3]) != 0);
}

uint8_t StdCopyVarProperties(Vmdb* vmdb, const uint16_t* operands) {
  // The first three inputs are passed as numbers; only the last two are read from variables, one
  // byte each.
  const uint16_t done = CopyVariableProperties(vmdb, operands[1], operands[2], operands[3], StdRead8(vmdb, operands[4]),
                                               StdRead8(vmdb, operands[5]));
  return WriteBool(vmdb, operands, done != 0);
}

}  // namespace velmora
