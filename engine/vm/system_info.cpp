/*
 * Turns status fields, parameters and settings of a VMDB into plain values and back. Status
 * figures and CSV characters go straight through the status record. Parameters take two steps: a
 * name is looked up and its kind checked against the variable's type, then the value is converted
 * in whichever direction it travels. A read that fails at either step falls back to copying a
 * default variable, while a failed write reports 0.
 */
#include "vm/system_info.h"

#include <cstring>

#include "foundation/handle_heap.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/value_convert.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "vm/param_store.h"

namespace velmora {
namespace {

constexpr int16_t kTracePointKind = 3;

uint32_t Flag(bool on) { return on ? 1 : 0; }

uint32_t SetBreakpoints(const VmdbStatus& status) {
  uint32_t count = 0;
  // Entries of kind 0 and trace points add 0, so kinds 0, 1, 3 and 2 give a count of 2.
  for (const VmdbBreakpoint& b : status.breakpoints) count += Flag(b.kind != 0 && b.kind != kTracePointKind);
  return count;
}

// The node a parameter name gives, when its kind (text or not) matches the type.
ParamNode* MatchingParameter(ParamTree* tree, uint16_t type_code, const char* name) {
  ParamNode* node = tree != nullptr && name != nullptr ? FindParamNode(tree, name) : nullptr;
  // Just text against non-text is compared here. A REAL parameter asked for as DINT passes and is
  // left to ConvertValue, while a text asked for as DINT counts as not found.
  if (node == nullptr || (node->type() == kTypeString) != (type_code == kTypeString)) return nullptr;
  return node;
}

// The parameter into the result; false when it cannot be read.
bool ReadParameter(Vmdb* vmdb, const ParamTree* tree, const ParamNode* node, uint16_t type_code, uint16_t result) {
  if (type_code == kTypeString) {
    const char* text = GetParamString(tree, node);
    if (text == nullptr) return false;
    StringAssignText(vmdb, result, text);
    return true;
  }
  uint8_t value[8] = {};
  if (GetParamValue(tree, node, value, sizeof value) == nullptr) return false;
  // The node's type is the source type here. A result variable without an address is skipped and
  // still counts as read, so the caller does not go on to the default.
  if (void* target = VarAddress(vmdb, type_code, result)) ConvertValue(target, value, type_code, node->type());
  return true;
}

void CopyDefault(Vmdb* vmdb, uint16_t type_code, uint16_t result, uint16_t fallback) {
  if (type_code == kTypeString) {
    StringCopyVar(vmdb, result, fallback);
    return;
  }
  // Both stay 0 unless VarAddress fills them. The result's own size decides how many bytes are
  // copied, and memmove allows result and default to be the same variable.
  uint8_t locked = 0;
  uint16_t size = 0;
  void* target = VarAddress(vmdb, type_code, result, &locked, &size);
  const void* source = VarAddress(vmdb, type_code, fallback);
  if (target != nullptr && source != nullptr && locked == 0) std::memmove(target, source, size);
}

}  // namespace

// A missing status record gives 0, the same answer as an unknown selector or a figure that really
// is 0.
uint32_t SystemInfoValue(Vmdb* vmdb, uint32_t selector) {
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr) return 0;
  switch (selector) {
    case kInfoPeriodUs: return status->timing.period_us;
    // Whole milliseconds, rounded down: 1999 us gives 1 and 999 us gives 0. The two other
    // millisecond figures divide the same way.
    case kInfoPeriodMs: return status->timing.period_us / 1000;
    case kInfoLastCycleUs: return status->timing.last_us;
    case kInfoLastCycleMs: return status->timing.last_us / 1000;
    case kInfoLongestCycleUs: return status->timing.longest_us;
    case kInfoLongestCycleMs: return status->timing.longest_us / 1000;
    case kInfoCycleStamp: return status->cycle_stamp;
    case kInfoOverruns: return status->overruns;
    case kInfoCycleCount: return status->cycle_count;
    case kInfoDescriptorWord34: return status->descriptor_word34;
    case kInfoDescriptorWord16: return status->descriptor_word16;
    case kInfoImageCrc: return status->image_crc;
    case kInfoCodeStamp: return status->code_stamp;
    case kInfoStopped: return Flag((status->flags & kStatusStopped) != 0);
    case kInfoHeapFreeBytes: {
      const HandleHeap* heap = AppHeap(vmdb);
      const int64_t free_bytes = heap != nullptr ? HandleHeapFreeBytes(heap) : 0;
      // A negative amount would turn into a huge unsigned number, so it becomes 0, as does a
      // missing heap.
      return free_bytes > 0 ? static_cast<uint32_t>(free_bytes) : 0;
    }
    case kInfoVmdbSize: return ComputeVmdbSize(vmdb->tables);
    case kInfoRunSeconds: return status->run_seconds;
    case kInfoOnlineChange: return Flag((status->options & kOptionOnlineChange) != 0);
    case kInfoRetainLoaded: return Flag((status->options & kOptionRetainLoaded) != 0);
    case kInfoLockedCount: return status->locked_count;
    case kInfoBreakpoints: return SetBreakpoints(*status);
    default: return 0;
  }
}

void GetParameterValue(Vmdb* vmdb, uint16_t type_code, const char* name, uint16_t result, uint16_t fallback) {
  ParamTree* tree = GetParamTree(vmdb);
  const ParamNode* node = MatchingParameter(tree, type_code, name);
  // Both a parameter that is not found and one that cannot be read lead on to the default.
  if (node != nullptr && ReadParameter(vmdb, tree, node, type_code, result)) return;
  CopyDefault(vmdb, type_code, result, fallback);
}

int SetParameterValue(Vmdb* vmdb, uint16_t type_code, const char* name, uint16_t source) {
  ParamTree* tree = GetParamTree(vmdb);
  ParamNode* node = MatchingParameter(tree, type_code, name);
  if (node == nullptr) return 0;
  if (type_code == kTypeString) {
    const char* text = StringChars(vmdb, source);
    return text != nullptr ? SetParamStringForced(tree, node, text) : 0;
  }
  const void* value = VarAddress(vmdb, type_code, source);
  if (value == nullptr) return 0;
  // Zeroed first, because the whole eight bytes are handed to the store even when the parameter's
  // type fills fewer.
  uint8_t converted[8] = {};
  // The reverse of ReadParameter: the node's type is now the target and the variable's type the
  // source.
  ConvertValue(converted, value, node->type(), type_code);
  return SetParamValueForced(tree, node, converted, sizeof converted);
}

int SetCsvCharacters(Vmdb* vmdb, const char* separator, const char* decimal_point) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  // A limit of 2 is enough to tell one character from none or several: "" gives 0, ";" gives 1 and
  // ";;" gives 2. Both texts are checked before either is stored, so a bad decimal point leaves
  // the old separator in place.
  if (status == nullptr || separator == nullptr || decimal_point == nullptr || strnlen(separator, 2) != 1 ||
      strnlen(decimal_point, 2) != 1) {
    return 0;
  }
  status->csv_separator = separator[0];
  status->csv_decimal_point = decimal_point[0];
  return 1;
}

}  // namespace velmora
