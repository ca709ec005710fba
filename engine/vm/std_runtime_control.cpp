/*
 * Adapts the runtime's own services to the call form of standard functions. The functions take
 * operands as 16-bit numbers: the first names the result variable, the others mostly name
 * variables to read, though some are handed on unread. A call reads its inputs, passes them to a
 * service or changes the status flags of the VMDB, writes the result and returns 1. A refusal by a
 * service therefore shows only in the result variable, not in the return value.
 */
#include "vm/std_runtime_control.h"

#include <cstring>

#include "foundation/engine_address.h"
#include "foundation/error_queue.h"
#include "foundation/string_value.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "services/network_services.h"
#include "vm/code_resources.h"
#include "vm/std_function_table.h"
#include "vm/system_info.h"
#include "vm/trace_format.h"

namespace velmora {
namespace {

constexpr uint16_t kModbusIdentityValues = 8;

// Puts an empty text in place of a null pointer, so the trace formatter, the CSV setter and the
// Modbus identity always get a valid string.
const char* Text(Vmdb* vmdb, uint16_t index) {
  const char* text = StringChars(vmdb, index);
  return text != nullptr ? text : "";
}

uint8_t WriteBool(Vmdb* vmdb, uint16_t result, bool value) {
  StdWrite8(vmdb, result, value ? 1 : 0);
  return 1;
}

// The lock bit of the result variable's group.
bool ResultLocked(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  uint8_t locked = 0;
  // Only the lock output matters here; the address that VarAddress returns is dropped.
  VarAddress(vmdb, type_code, index, &locked);
  return locked != 0;
}

}  // namespace

uint8_t StdTracePrint(Vmdb* vmdb, const uint16_t* operands) {
  const int32_t values[kTraceValueCount] = {StdReadDint(vmdb, operands[2]), StdReadDint(vmdb, operands[3]),
                                            StdReadDint(vmdb, operands[4]), StdReadDint(vmdb, operands[5])};
  char text[kTraceBufferSize];
  FormatTraceText(Text(vmdb, operands[1]), values, text, sizeof text);
  // The finished text goes in as an argument, not as the format, so a percent sign left in it is
  // printed and not interpreted.
  TracePrint("%s", text);
  return WriteBool(vmdb, operands[0], false);
}

uint8_t StdPostError(Vmdb* vmdb, const uint16_t* operands) {
  // Both numbers keep their low 16 bits: 65537 would be posted as 1. The third value keeps all 32.
  PostEngineError(vmdb, static_cast<uint16_t>(StdRead32(vmdb, operands[1])),
                  static_cast<uint16_t>(StdRead32(vmdb, operands[2])), StdRead32(vmdb, operands[3]));
  return WriteBool(vmdb, operands[0], true);
}

uint8_t StdSystemInfo(Vmdb* vmdb, const uint16_t* operands) {
  StdWrite32(vmdb, operands[0], SystemInfoValue(vmdb, StdRead32(vmdb, operands[1])));
  return 1;
}

uint8_t StdPauseIf(Vmdb* vmdb, const uint16_t* operands) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (StdRead8(vmdb, operands[1]) != 0 && status != nullptr) {
    // Clears both bits in one step, so neither running nor held remains set. The result is TRUE
    // whether or not the condition was met.
    status->flags &= static_cast<uint16_t>(~(kStatusRunning | kStatusHeld));
  }
  return WriteBool(vmdb, operands[0], true);
}

uint8_t StdSetVariableEvents(Vmdb* vmdb, const uint16_t* operands) {
  const uint8_t on = StdRead8(vmdb, operands[1]);
  if (VmdbStatus* status = GetVmdbStatus(vmdb)) {
    // The flag means paused, so the sense is inverted: a nonzero input clears it, and zero sets
    // it.
    status->flags = on != 0 ? static_cast<uint16_t>(status->flags & ~kStatusPublicEventsPaused)
                            : static_cast<uint16_t>(status->flags | kStatusPublicEventsPaused);
  }
  StdWrite8(vmdb, operands[0], on);
  return 1;
}

uint8_t StdApplyRecipe(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands[0],
                   ApplyRecipeColumn(vmdb, StdReadDint(vmdb, operands[1]), StdReadDint(vmdb, operands[2])) != 0);
}

uint8_t StdSelectStringTable(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands[0], SelectStringTable(vmdb, StdRead32(vmdb, operands[1])) != 0);
}

uint8_t StdLoadString(Vmdb* vmdb, const uint16_t* operands) {
  // A locked result keeps its text; the table is not even asked.
  if (!ResultLocked(vmdb, kTypeString, operands[0])) LoadTableString(vmdb, operands[0], StdRead32(vmdb, operands[1]));
  return 1;
}

uint8_t StdSignalValue(Vmdb* vmdb, const uint16_t* operands) {
  if (!ResultLocked(vmdb, kTypeReal, operands[0])) {
    StdWriteReal(vmdb, operands[0], ReadSignalValue(vmdb, StdReadDint(vmdb, operands[1]), operands[2]));
  }
  return 1;
}

uint8_t StdSetCsvCharacters(Vmdb* vmdb, const uint16_t* operands) {
  return WriteBool(vmdb, operands[0],
                   SetCsvCharacters(vmdb, Text(vmdb, operands[1]), Text(vmdb, operands[2])) != 0);
}

uint8_t SetModbusIdentityFunction(Vmdb* vmdb, const uint16_t* operands) {
  // Only the values the identification keeps are read, and only those of
  // them that lie inside the block.
  uint16_t values[kModbusIdentityValues] = {};
  uint16_t count = operands[5] < kModbusIdentityValues ? operands[5] : kModbusIdentityValues;
  const uint8_t* array = WordArrayAddress(vmdb, operands[4]);
  while (count > 0 && FromEngine(vmdb, ToEngine(vmdb, array), 2u * count) == nullptr) --count;
  if (count > 0) std::memcpy(values, array, 2u * count);
  Network().SetModbusDeviceIdentity(Text(vmdb, operands[1]), Text(vmdb, operands[2]), Text(vmdb, operands[3]),
                                    array != nullptr ? values : nullptr, count);
  return WriteBool(vmdb, operands[0], true);
}

}  // namespace velmora
