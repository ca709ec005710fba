/*
 * Puts into words why saved data was not taken over, for the trace line of the refused start.
 * CompatibilityRefusal handles the codes for which the two compared values can be shown, reading
 * one from the image and one from the saved block. The other codes go to FitRefusalText, which
 * tries the two runs of table codes, then a list of fixed texts, and ends with the bare number.
 * DriverOpenRefusal words the separate case of an I/O driver. The texts are returned as strings of
 * their own, so they stay valid after the saved block is released.
 */
#include "supervisor/warm_start_refusal.h"

#include <cstdio>

#include "foundation/error_queue.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "vm/online_change_check.h"

namespace velmora {
namespace {

// A name field of the code or of the saved data: either may be damaged, so
// it is read no further than its size (TraceShown's limit).
constexpr size_t kNameFieldSize = 16;

// `format` must take exactly two 32-bit unsigned values, the code's first. The longest one used
// below gives 76 characters, well inside the buffer; a longer one would be cut, not overrun it.
std::string Format(const char* format, uint32_t code_value, uint32_t saved_value) {
  char text[128];
  std::snprintf(text, sizeof text, format, code_value, saved_value);
  return text;
}

// The table steps of the check, by the tables they name.
constexpr const char* kSizedTables[] = {"8-bit",  "16-bit",         "32-bit",          "64-bit", "TIME",
                                        "STRING", "block instance", "custom function", "pointer"};

// The distance from the 8-bit code is the index of the name, so the size codes must follow each
// other without a gap in the order of kSizedTables. A code two above the 8-bit one names the
// "32-bit" table.
const char* TableOfSizeRefusal(uint16_t code) {
  if (code >= kVmErrorChangeSize8Bit && code <= kVmErrorChangeSizePointers) {
    return kSizedTables[code - kVmErrorChangeSize8Bit];
  }
  return nullptr;
}

// The same names serve here, but the run ends at STRING, the sixth name. The pointer code is
// compared on its own, and kept block instances have their text in kFitRefusals.
const char* TableOfKeptRangeRefusal(uint16_t code) {
  if (code >= kVmErrorChangeKeep8Bit && code <= kVmErrorChangeKeepString) {
    return kSizedTables[code - kVmErrorChangeKeep8Bit];
  }
  return code == kVmErrorChangeKeepPointers ? "pointer" : nullptr;
}

struct FitRefusal {
  uint16_t code;
  const char* text;
};

// Refusals whose text needs no value from the code or the saved data. The search goes by code, so
// the order of the rows is free.
constexpr FitRefusal kFitRefusals[] = {
    {kChangeRefusedInvalidCode, "the code is not valid"},
    {kVmErrorChangeNoAppInfo, "the saved data holds no built application"},
    {kVmErrorChangeHeld, "a program is held at a breakpoint or in step mode"},
    {kVmErrorChangeInsideCall, "a program is inside a call"},
    {kVmErrorChangeHandleInUse, "a run-time resource handle is in use"},
    {kVmErrorChangeTooManyTimers, "the code has more running timers than the saved table holds"},
    {kVmErrorChangeLibraryHook, "a block library refuses it"},
    {kVmErrorChangeRawArea, "the saved raw data area is smaller than the code's"},
    {kVmErrorChangeIoDrivers, "the code's I/O drivers need more room than the saved driver table"},
    {kVmErrorRetainLayoutChanged, "the retain layout signature differs"},
    {kVmErrorChangeSymbolLayout, "the symbol table has another layout"},
    {kVmErrorChangeProgramLists, "the code has more than 8 program lists"},
    {kVmErrorChangeCallDepth, "the code calls deeper than the saved call stack"},
    {kVmErrorChangeModbus, "the code's Modbus configuration is larger than the saved table"},
    {kVmErrorChangeBinding, "the saved binding tables are smaller than the code's"},
    {kVmErrorChangeStringArea, "the saved STRING area is smaller than the code's minimum"},
    {kVmErrorChangeStringLength, "a kept STRING has another maximum length"},
    {kVmErrorChangeInstanceData, "the code's block instance data is larger than the saved table"},
    {kVmErrorChangeInstanceCode, "a kept block instance has another instance code word"},
    {kVmErrorChangeProgramKind, "a program of kind 1 or 2 has another kind"},
    {kVmErrorChangeProgramCount, "the code has more programs than the saved program table holds"},
    {kVmErrorChangeKeepInstances, "the code has fewer block instances than the saved data keeps"},
};

std::string FitRefusalText(uint16_t code) {
  const std::string prefix = "the code does not fit the saved data: ";
  if (const char* table = TableOfSizeRefusal(code)) {
    return prefix + "its " + table + " table has another size";
  }
  if (const char* table = TableOfKeptRangeRefusal(code)) {
    return prefix + "its kept range of the " + table + " table is shorter";
  }
  for (const FitRefusal& refusal : kFitRefusals) {
    if (refusal.code == code) return prefix + refusal.text;
  }
  // A code that no table knows still gives a usable line, which ends in its number.
  return prefix + "refusal " + std::to_string(code);
}

}  // namespace

std::string CompatibilityRefusal(uint16_t code, const CodeImage& image, Vmdb* vmdb) {
  const VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  // The cases below read the saved keys, stamp and name through these two pointers; without them
  // only the text by code is possible.
  if (info == nullptr || status == nullptr) return FitRefusalText(code);
  switch (code) {
    case kVmErrorChangeKey1:
      // With a key of 0 the pair of values would not explain the refusal, so the text gives the
      // reason itself.
      if (CodeChangeKey(image) == 0) return "the code's first change key is 0: it takes over no saved data";
      return Format("the code's first change key 0x%08X is not the saved data's 0x%08X", CodeChangeKey(image),
                    info->change_key);
    case kVmErrorChangeKey2:
      return Format("the code's second change key 0x%08X is not the saved data's 0x%08X", CodeChangeKey2(image),
                    info->change_key2);
    case kVmErrorCompatibilityStamp:
      return Format("the code's compatibility stamp 0x%08X is not the saved data's 0x%08X",
                    CodeHeaderWord(image, kCodeWordCompatibilityStamp), status->compat_stamp);
    case kChangeRefusedOtherApplication: {
      const auto* descriptor = reinterpret_cast<const char*>(CodeAppDescriptor(image));
      return "the code is of the application \"" + TraceShown(descriptor, kNameFieldSize) + "\", the saved data of \"" +
             TraceShown(status->app_name, sizeof status->app_name) + "\"";
    }
    default:
      return FitRefusalText(code);
  }
}

// The number shown is the driver's own answer, not the status the start returns.
std::string DriverOpenRefusal(const IoOpenFailure& failure) {
  return "the I/O driver \"" + TraceShown(failure.name, sizeof failure.name) + "\" does not open (it answered " +
         std::to_string(failure.answer) + ")";
}

}  // namespace velmora
