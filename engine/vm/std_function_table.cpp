/*
 * Turns the function number in application code into a handler call and gives the handlers typed
 * access to their operands. The rows of all families are merged during the build into one array,
 * so a lookup at run time is a range test and an index. CallStandardFunction fetches the handler,
 * passes it the operand list and turns a failure into engine error 17. The StdRead and StdWrite
 * functions find a variable by type code and index and copy its bytes. The table is constant;
 * results and state live in the VMDB or in the handlers' own files.
 */
#include "vm/std_function_table.h"

#include <array>
#include <cstring>
#include <span>

#include "foundation/error_queue.h"
#include "foundation/function_table.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "vm/std_arrays.h"
#include "vm/std_bit_ops.h"
#include "vm/std_date_time.h"
#include "vm/std_files.h"
#include "vm/std_math_integer.h"
#include "vm/std_math_real.h"
#include "vm/std_runtime_control.h"
#include "vm/std_sockets.h"
#include "vm/std_strings.h"
#include "vm/std_variables.h"

namespace velmora {
namespace {

// The one number whose failure is a request to stop and not an error; it must match the row of
// StdHaltIf.
constexpr uint16_t kHaltIfNumber = 135;

// Every number the runtime provides. The numbers not listed stay empty: a
// call of one of them fails with error 17.
constexpr StdFunctionRow kRows[] = {
    {1, StdAbsReal},        {2, StdArcCosReal},      {3, StdArcSinReal},     {4, StdArcTanReal},
    {5, StdCosReal},        {6, StdPowerIntReal},    {7, StdLog10Real},      {8, StdSinReal},
    {9, StdSqrtReal},       {10, StdTanReal},        {11, StdTruncReal},     {12, StdPowerReal},
    {16, StdRefuse},        {17, StdRefuse},         {18, StdRefuse},        {19, StdRefuse},
    {20, StdAndDword},      {21, StdLimitDint},      {22, StdMaxDint},       {23, StdMinDint},
    {24, StdModDint},       {25, StdMux4Dint},       {26, StdMux8Dint},      {27, StdNotDword},
    {28, StdOrDword},       {29, StdRandom},         {30, StdRolDword},      {31, StdRorDword},
    {32, StdSelDint},       {33, StdShlDword},       {34, StdShrDword},      {35, StdXorDword},
    {36, StdOddDint},       {78, StdDintToBcd},      {79, StdBcdToDint},     {81, StdRolWord},
    {82, StdRorWord},       {83, StdShlWord},        {84, StdShrWord},       {85, StdRolByte},
    {86, StdRorByte},       {87, StdShlByte},        {88, StdShrByte},       {91, StdSetDegreeMode},
    {92, StdArcTan2Real},   {96, StdAndWord},        {97, StdOrWord},        {98, StdXorWord},
    {99, StdNotWord},       {100, StdAndByte},       {101, StdOrByte},       {102, StdXorByte},
    {103, StdNotByte},      {106, StdCosLreal},      {107, StdSinLreal},     {108, StdTanLreal},
    {109, StdArcCosLreal},  {110, StdArcSinLreal},   {111, StdArcTanLreal},  {112, StdArcTan2Lreal},
    {114, StdPowerLreal},   {115, StdSqrtLreal},     {116, StdAbsLreal},     {117, StdTruncLreal},
    {127, StdRefuse},       {128, StdRefuse},        {129, StdRefuse},       {130, StdRefuse},
    {131, StdRefuse},       {132, StdModReal},       {133, StdModLreal},     {135, StdHaltIf},
    {157, StdScaleReal},    {162, StdLowByte},       {163, StdHighByte},     {164, StdLowWord},
    {165, StdHighWord},     {166, StdMakeWord},      {167, StdMakeDword},    {168, StdBoolsToByte},
    {169, StdSetBit},       {170, StdTestBit},       {199, StdRefuse},       {200, StdLnReal},
    {201, StdExpReal},      {202, StdLnLreal},       {203, StdExpLreal},     {204, StdLog10Lreal},
    {206, StdRolLword},     {207, StdRorLword},      {208, StdShlLword},     {209, StdShrLword},
    {210, StdAndLword},     {211, StdOrLword},       {212, StdXorLword},     {213, StdNotLword},
    {219, StdSwapBytes},
};

// One line per family.
constexpr std::span<const StdFunctionRow> kFamilies[] = {
    kRows,
    kStdStringFunctions,
    kStdDateTimeFunctions,
    kStdFileFunctions,
    kStdSocketFunctions,
    kStdArrayFunctions,
    kStdVariableFunctions,
    kStdRuntimeControlFunctions,
};

// A number given twice or outside the table stops the build here.
constexpr std::array<StdFunctionHandler, kStdFunctionSlots> MakeTable() {
  // Starts with null in each slot, so a number without a row ends up as not provided, and a
  // non-null slot means it is already taken.
  std::array<StdFunctionHandler, kStdFunctionSlots> table{};
  for (std::span<const StdFunctionRow> family : kFamilies) {
    for (const StdFunctionRow& row : family) {
      // The range is tested before the slot is read: number 0 would index below the array.
      // Reaching the throw during constant evaluation is a compile error, so it cannot occur at
      // run time.
      if (row.number == 0 || row.number > kStdFunctionSlots || table[row.number - 1] != nullptr) {
        throw "standard function number given twice or out of range";
      }
      table[row.number - 1] = row.handler;
    }
  }
  return table;
}

// Being constexpr forces MakeTable to run in the compiler, which is what makes its checks build
// errors.
constexpr std::array<StdFunctionHandler, kStdFunctionSlots> kTable = MakeTable();

template <class T>
T Read(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  // Zero is the answer when VarAddress finds no variable.
  T value{};
  // Copied byte by byte, so the address needs no particular alignment. The type code must describe
  // a value as wide as T, because sizeof T decides how much is copied.
  if (const void* address = VarAddress(vmdb, type_code, index)) std::memcpy(&value, address, sizeof value);
  return value;
}

template <class T>
void Write(Vmdb* vmdb, uint16_t type_code, uint16_t index, T value) {
  if (void* address = VarAddress(vmdb, type_code, index)) std::memcpy(address, &value, sizeof value);
}

}  // namespace

StdFunctionHandler StdFunctionAt(uint16_t number) {
  // Needed before the index below: number 0 would wrap to a slot far outside the table.
  if (number == 0 || number > kStdFunctionSlots) return nullptr;
  return kTable[number - 1];
}

// Runs one call. For the words {24, count, r, a, b} it finds StdModDint in slot 23 and hands it
// {r, a, b}.
uint8_t CallStandardFunction(Vmdb* vmdb, const uint16_t* call) {
  const uint16_t number = call[0];
  if (StdFunctionHandler handler = StdFunctionAt(number)) {
    const uint8_t result = handler(vmdb, call + 2);
    if (result != 0) return result;
    // StdHaltIf has failed on purpose: the caller sees 0 and no error is posted.
    if (number == kHaltIfNumber) return 0;
  }
  // Reached both by a number without a handler and by a handler that returned 0; the error carries
  // the number in either case.
  PostEngineError(vmdb, kVmErrorStandardFunction, number, 0);
  return 0;
}

FunctionIndex StdDispatcherIndex() { return RegisterFunction(&CallStandardFunction); }

// Has the same effect as an empty slot, error 17, but the row keeps the number taken, so a family
// that claims it breaks the build.
uint8_t StdRefuse(Vmdb*, const uint16_t*) { return 0; }

uint8_t StdHaltIf(Vmdb* vmdb, const uint16_t* operands) {
  // On a halt the result variable is left as it was.
  if (StdRead8(vmdb, operands[1]) != 0) return 0;
  StdWrite8(vmdb, operands[0], 0);
  return 1;
}

// Each width uses an unsigned type code, so raw bits come back without sign extension. BOOL
// operands are read through StdRead8 as well, with nonzero as TRUE.
uint8_t StdRead8(Vmdb* vmdb, uint16_t index) { return Read<uint8_t>(vmdb, kTypeUsint, index); }
uint16_t StdRead16(Vmdb* vmdb, uint16_t index) { return Read<uint16_t>(vmdb, kTypeUint, index); }
uint32_t StdRead32(Vmdb* vmdb, uint16_t index) { return Read<uint32_t>(vmdb, kTypeUdint, index); }
uint64_t StdRead64(Vmdb* vmdb, uint16_t index) { return Read<uint64_t>(vmdb, kTypeUlint, index); }
float StdReadReal(Vmdb* vmdb, uint16_t index) { return Read<float>(vmdb, kTypeReal, index); }
double StdReadLreal(Vmdb* vmdb, uint16_t index) { return Read<double>(vmdb, kTypeLreal, index); }

// An index without an address drops the value silently, so a handler still returns 1 after such a
// write.
void StdWrite8(Vmdb* vmdb, uint16_t index, uint8_t value) { Write(vmdb, kTypeUsint, index, value); }
void StdWrite16(Vmdb* vmdb, uint16_t index, uint16_t value) { Write(vmdb, kTypeUint, index, value); }
void StdWrite32(Vmdb* vmdb, uint16_t index, uint32_t value) { Write(vmdb, kTypeUdint, index, value); }
void StdWrite64(Vmdb* vmdb, uint16_t index, uint64_t value) { Write(vmdb, kTypeUlint, index, value); }
void StdWriteReal(Vmdb* vmdb, uint16_t index, float value) { Write(vmdb, kTypeReal, index, value); }
void StdWriteLreal(Vmdb* vmdb, uint16_t index, double value) { Write(vmdb, kTypeLreal, index, value); }

}  // namespace velmora
