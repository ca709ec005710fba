#pragma once
// The application's view of the runtime and of the parameter store: one
// runtime figure chosen by a selector, a named parameter read into a variable
// (with a default) or written from one, and the field separator and decimal
// point the CSV log block writes. The standard functions 113, 194, 195 and
// 198 call these; they run on the cycle thread inside the call.
#include <cstdint>

namespace velmora {

struct Vmdb;

// Selectors, compared as unsigned numbers; any other gives 0.
enum SystemInfoSelector : uint32_t {
  kInfoPeriodUs = 0,
  kInfoPeriodMs = 1,
  kInfoLastCycleUs = 2,
  kInfoLastCycleMs = 3,
  kInfoLongestCycleUs = 4,
  kInfoLongestCycleMs = 5,
  kInfoCycleStamp = 6,
  kInfoOverruns = 7,
  kInfoCycleCount = 8,
  kInfoDescriptorWord34 = 9,
  kInfoDescriptorWord16 = 10,
  kInfoImageCrc = 11,
  kInfoCodeStamp = 12,
  kInfoStopped = 13,
  kInfoHeapFreeBytes = 14,
  kInfoVmdbSize = 15,
  kInfoRunSeconds = 16,
  kInfoOnlineChange = 17,
  kInfoRetainLoaded = 18,
  kInfoLockedCount = 19,
  kInfoBreakpoints = 20,  // set breakpoints that are no trace points
};

uint32_t SystemInfoValue(Vmdb* vmdb, uint32_t selector);

// The named parameter, converted to the result variable's type, when the
// store has it and it is a text exactly when the type is STRING; otherwise the
// default variable is copied into the result (for a non-STRING result only
// while the result is not locked).
void GetParameterValue(Vmdb* vmdb, uint16_t type_code, const char* name, uint16_t result, uint16_t fallback);
// Writes the source variable, converted to the parameter's type, into the
// named parameter, past its read-only and protection checks (never past the
// store's lock). 1 when it was written.
int SetParameterValue(Vmdb* vmdb, uint16_t type_code, const char* name, uint16_t source);

// Both texts exactly one character long: they become the CSV separator and
// decimal point (1); otherwise nothing changes (0).
int SetCsvCharacters(Vmdb* vmdb, const char* separator, const char* decimal_point);

}  // namespace velmora
