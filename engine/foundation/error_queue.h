#pragma once
// Engine faults are never returned to anybody: the code that meets one posts a
// record into the VMDB's error queue and the workbench's information query
// takes the records out, oldest first. Names the application needs and the
// runtime lacks go into a second VMDB table; a non-empty list keeps the
// application from running. A third, process-wide list holds system codes
// that belong to no application.
#include <cstddef>
#include <cstdint>

#include "foundation/vmdb.h"

namespace velmora {

// One record of VMDB table 1.
struct ErrorQueueEntry {
  uint16_t code;      // VmErrorCode, or a code chosen by the application
  uint16_t argument;  // meaning per code, 0 when the code has none
  uint32_t position;  // see MakeErrorPosition; 0 when the error has no position
};
static_assert(sizeof(ErrorQueueEntry) == 8);
static_assert(offsetof(ErrorQueueEntry, argument) == 2);
static_assert(offsetof(ErrorQueueEntry, position) == 4);

constexpr int kErrorQueueCapacity = 16;
constexpr int kUnresolvedNameCapacity = 16;
constexpr int kUnresolvedNameSize = 16;  // one entry, NUL included
constexpr int kSystemErrorCapacity = 16;

// The codes the runtime posts. Codes that only a build returns never appear here.
enum VmErrorCode : uint16_t {
  kVmErrorOtherApplication = 1,        // warm start or online change: the new code names another application
  kVmErrorUnsupportedInstruction = 8,  // or argument types a custom function or block refuses
  kVmErrorDivideByZero32 = 12,         // 32-bit integer, REAL, unsigned 64-bit
  kVmErrorStandardFunction = 17,       // standard function missing or failed
  kVmErrorDivideByZero64 = 18,         // signed 64-bit, LREAL
  kVmErrorDivideByZero8 = 21,
  kVmErrorDivideByZero16 = 22,
  kVmErrorChangeHandleInUse = 23,
  kVmErrorChangeTooManyTimers = 25,
  kVmErrorChangeKey1 = 26,
  kVmErrorChangeKey2 = 27,
  kVmErrorRetainLayoutChanged = 28,
  kVmErrorChangeNoAppInfo = 29,
  kVmErrorCycleOverrun = 30,
  kVmErrorRetainTooLarge = 31,
  kVmErrorIndexOutOfRange = 32,
  kVmErrorRecursiveCall = 33,
  kVmErrorChangeCallDepth = 37,
  kVmErrorCallStackOverflow = 38,
  kVmErrorChangeLibraryHook = 45,
  kVmErrorChangeRawArea = 46,
  kVmErrorChangeIoDrivers = 47,
  kVmErrorChangeSymbolLayout = 48,
  kVmErrorChangeProgramLists = 49,
  kVmErrorChangeModbus = 50,
  kVmErrorChangeBinding = 52,
  kVmErrorChangeSize8Bit = 53,
  kVmErrorChangeSize16Bit = 54,
  kVmErrorChangeSize32Bit = 55,
  kVmErrorChangeSize64Bit = 56,
  kVmErrorChangeSizeTime = 57,
  kVmErrorChangeSizeString = 58,
  kVmErrorChangeSizeInstances = 59,
  kVmErrorChangeSizeCustomFunctions = 60,
  kVmErrorChangeSizePointers = 61,
  kVmErrorChangeStringArea = 62,
  kVmErrorChangeStringLength = 63,
  kVmErrorChangeInstanceData = 64,
  kVmErrorChangeInstanceCode = 65,
  kVmErrorChangeProgramKind = 66,
  kVmErrorChangeProgramCount = 67,
  kVmErrorTracePoint = 68,
  kVmErrorChangeHeld = 72,
  kVmErrorChangeInsideCall = 73,
  kVmErrorCompatibilityStamp = 76,
  kVmErrorChangeKeep8Bit = 153,
  kVmErrorChangeKeep16Bit = 154,
  kVmErrorChangeKeep32Bit = 155,
  kVmErrorChangeKeep64Bit = 156,
  kVmErrorChangeKeepTime = 157,
  kVmErrorChangeKeepString = 158,
  kVmErrorChangeKeepInstances = 159,
  kVmErrorChangeKeepPointers = 161,
};

// Program index in the low half, byte offset of the instruction's operand
// inside the program's code in the high half.
constexpr uint32_t MakeErrorPosition(uint16_t program, uint16_t operand_offset) {
  return uint32_t{operand_offset} << 16 | program;
}

// Appends a record; a full queue drops the new one so the oldest stay. A null
// VMDB does nothing.
void PostEngineError(Vmdb* vmdb, uint16_t code, uint16_t argument, uint32_t position);

// 1 with the oldest record, or 0 with all outputs 0 when the queue is empty.
int PopEngineError(Vmdb* vmdb, uint16_t* code, uint16_t* argument, uint32_t* position);

// Stores the name (cut to 13 characters and ".." when longer than 15) unless
// the list is full. Sets the "unresolved" status flag either way: the
// application must not run even when the name itself could not be kept.
void AddUnresolvedName(Vmdb* vmdb, const char* name);

// Entry `index` (from 0), or null when index is not below the count.
const char* GetUnresolvedName(Vmdb* vmdb, int index);

// The process-wide system code list: a code goes into the first free slot
// and is dropped when all are taken; pop gives 1 with the first code, or 0
// with code 0 when the list is empty.
void PushSystemError(uint16_t code);
int PopSystemError(uint16_t* code);

}  // namespace velmora
