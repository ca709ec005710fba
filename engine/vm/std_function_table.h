#pragma once
// Standard functions: the application's code calls library functions by
// number. A number is a contract with the workbench's compiler: it always
// means the same function, and a number the table leaves empty is not
// provided by this runtime.
//
// A handler gets the VMDB and its operand list: word 0 is the index of the
// result variable, the arguments follow. It returns 1 when done and 0 when it
// failed; a problem with its inputs shows in its result value instead.
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

struct Vmdb;

using StdFunctionHandler = uint8_t (*)(Vmdb* vmdb, const uint16_t* operands);

// One function of a family: each family's header lists its numbers in such a
// table, and the function table takes every family's rows.
struct StdFunctionRow {
  uint16_t number;
  StdFunctionHandler handler;
};

// Function number k lives in slot k - 1; number 0 and numbers past the last
// slot have no handler.
constexpr uint16_t kStdFunctionSlots = 221;

// The handler of a function number, or null when the number is not provided.
StdFunctionHandler StdFunctionAt(uint16_t number);

// `call` points at the function number; the operand count and the operands
// follow. 1 on success. A missing or failing function posts engine error 17
// with the number as argument and gives 0, except the halt function (135),
// which gives 0 without posting. The count word is not read here: the check
// pass has compared it with the function's operand count (operand_counts.h)
// before the code could run.
uint8_t CallStandardFunction(Vmdb* vmdb, const uint16_t* call);

// The dispatcher's function-table index, for VmdbAppInfo.
FunctionIndex StdDispatcherIndex();

// Numbers the runtime reserves but does not provide: always fails.
uint8_t StdRefuse(Vmdb* vmdb, const uint16_t* operands);
// 135: TRUE fails without posting anything, so the run halts; FALSE gives FALSE.
uint8_t StdHaltIf(Vmdb* vmdb, const uint16_t* operands);

// ---------------------------------------------------------------------------
// Operand access for the handlers. An operand is the index of a variable in
// the value table of its width; an index the block cannot place reads as 0
// and takes no write.

uint8_t StdRead8(Vmdb* vmdb, uint16_t index);
uint16_t StdRead16(Vmdb* vmdb, uint16_t index);
uint32_t StdRead32(Vmdb* vmdb, uint16_t index);
uint64_t StdRead64(Vmdb* vmdb, uint16_t index);
inline int32_t StdReadDint(Vmdb* vmdb, uint16_t index) { return static_cast<int32_t>(StdRead32(vmdb, index)); }
float StdReadReal(Vmdb* vmdb, uint16_t index);
double StdReadLreal(Vmdb* vmdb, uint16_t index);

void StdWrite8(Vmdb* vmdb, uint16_t index, uint8_t value);
void StdWrite16(Vmdb* vmdb, uint16_t index, uint16_t value);
void StdWrite32(Vmdb* vmdb, uint16_t index, uint32_t value);
void StdWrite64(Vmdb* vmdb, uint16_t index, uint64_t value);
inline void StdWriteDint(Vmdb* vmdb, uint16_t index, int32_t value) {
  StdWrite32(vmdb, index, static_cast<uint32_t>(value));
}
void StdWriteReal(Vmdb* vmdb, uint16_t index, float value);
void StdWriteLreal(Vmdb* vmdb, uint16_t index, double value);

}  // namespace velmora
