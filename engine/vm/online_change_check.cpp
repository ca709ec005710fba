/*
 * Compares a new code image with the tables of a running VMDB and, in a second mode, moves the
 * limits of those tables to suit the new code. CheckCodeCompatible is the full gate: it validates
 * the image before reading anything else from it, then goes through identity, program state, table
 * sizes, program operands and resources, and returns at the first refusal. The table work lies in
 * step functions chained by CheckOnlineChange, which share the keep_from and used fields of each
 * VmdbTable. The adopt mode overwrites those fields as it goes, so the comparing mode has to run
 * first.
 */
#include "vm/online_change_check.h"

#include <cstring>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/error_queue.h"
#include "foundation/io_driver_table.h"
#include "foundation/symbol_table.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "services/network_services.h"
#include "vm/block_registry.h"
#include "vm/block_tables.h"
#include "vm/handle_table.h"
#include "vm/program_check.h"
#include "vm/program_scheduler.h"
#include "vm/retain_layout.h"

namespace velmora {
namespace {

// One value table and its sizing group; element is the size of a value in bytes. The two codes
// tell a capacity mismatch apart from a kept range that would shrink.
struct ValueStep {
  int table;
  CodeValueGroup group;
  uint32_t element;
  uint16_t size_code;
  uint16_t keep_code;
};

// The order of the rows decides which code is reported when several tables do not fit.
constexpr ValueStep kValueSteps[] = {
    {kTable8Bit, CodeValueGroup::k8Bit, 1, kVmErrorChangeSize8Bit, kVmErrorChangeKeep8Bit},
    {kTable16Bit, CodeValueGroup::k16Bit, 2, kVmErrorChangeSize16Bit, kVmErrorChangeKeep16Bit},
    {kTable32Bit, CodeValueGroup::k32Bit, 4, kVmErrorChangeSize32Bit, kVmErrorChangeKeep32Bit},
    {kTable64Bit, CodeValueGroup::k64Bit, 8, kVmErrorChangeSize64Bit, kVmErrorChangeKeep64Bit},
    {kTableTime, CodeValueGroup::kTime, 4, kVmErrorChangeSizeTime, kVmErrorChangeKeepTime},
};

// The table's capacity must be the group's allocated index + 1; the used and
// kept indexes must lie inside it, or the new counts would reach past the
// table.
bool SizeMatches(const SizingGroup& g, const VmdbTable& t) {
  // With allocated 99 the capacity must be 100, and used and kept may be 99 at most. The sum is
  // formed in 32 bits so that 65535 + 1 does not wrap to 0.
  return uint32_t{g.allocated} + 1 == t.capacity && g.used < t.capacity && g.kept < t.capacity;
}

uint16_t ValueTableStep(const CodeImage& image, Vmdb* vmdb, const ValueStep& step, bool adopt) {
  VmdbTable& t = vmdb->tables[step.table];
  const SizingGroup g = CodeSizingGroup(image, step.group);
  if (!SizeMatches(g, t)) return step.size_code;
  // keep_from is one past the last kept index, so the kept range may grow but not shrink. With
  // keep_from 11, a new kept index of 10 passes and 9 is refused.
  if (uint32_t{g.kept} + 1 < t.keep_from) return step.keep_code;
  if (!adopt) return 0;
  // Values that become kept now start from zero; the keep pass of the
  // initial values then gives them their initial values.
  uint8_t* data = VmdbTableData(vmdb, step.table);
  const uint64_t bytes = VmdbTableBytes(vmdb, step.table);
  // Byte range of the newly kept values. For 2-byte values with keep_from 11 and a new kept index
  // of 14 it runs from 22 to 30, which is indexes 11 to 14. It must be computed before keep_from
  // is overwritten below.
  const uint64_t from = uint64_t{t.keep_from} * step.element;
  const uint64_t to = (uint64_t{g.kept} + 1) * step.element;
  // An unchanged kept range gives from == to, and nothing is cleared.
  if (data != nullptr && from < to && to <= bytes) std::memset(data + from, 0, to - from);
  t.keep_from = static_cast<uint16_t>(g.kept + 1);
  t.used = static_cast<uint16_t>(g.used + 1);
  return 0;
}

// Maximum lengths of the new string-size list by STRING index (entry 0 unused).
std::vector<uint8_t> NewStringSizes(const CodeImage& image, bool* ok) {
  std::vector<uint8_t> sizes(1, 0);
  // The walk also ends on a damaged list, and only fault() tells that from the regular end. The
  // sizes gathered so far are returned either way, so the caller must test ok before using them.
  StringSizeWalker walker(image);
  StringSize s;
  while (walker.Next(&s)) sizes.push_back(s.max_length);
  *ok = walker.fault() == CodeImageFault::kNone;
  return sizes;
}

// Kept strings stay where they are, with their contents and slots untouched. Strings from the old
// keep_from upward are laid out afresh behind them, whether or not the new code keeps them.
uint16_t StringStep(const CodeImage& image, Vmdb* vmdb, bool adopt) {
  VmdbTable& pointers = vmdb->tables[kTableStringPointers];
  const SizingGroup g = CodeSizingGroup(image, CodeValueGroup::kString);
  if (!SizeMatches(g, pointers)) return kVmErrorChangeSizeString;
  if (uint32_t{g.kept} + 1 < pointers.keep_from) return kVmErrorChangeKeepString;

  uint8_t* area = VmdbTableData(vmdb, kTableStringArea);
  const uint64_t area_bytes = VmdbTableBytes(vmdb, kTableStringArea);
  const uint8_t* sizing = CodeSizingSection(image);
  // Without a sizing section the minimum is 0 and this test passes; the sum of the string lengths
  // further down still has to fit the area.
  const uint32_t minimum = sizing != nullptr ? LoadU32(sizing + kSizingStringAreaMinimum) : 0;
  if (minimum > area_bytes) return kVmErrorChangeStringArea;

  bool list_ok = false;
  const std::vector<uint8_t> sizes = NewStringSizes(image, &list_ok);
  if (!list_ok) return kVmErrorChangeStringLength;

  // The kept strings lie one after the other from the area's start, each
  // taking its maximum + 3 bytes; each must keep its maximum length.
  const uint32_t old_keep = pointers.keep_from;
  // With kept maxima of 20 and 10 the strings start at 0 and 23, and pos ends at 36, the place of
  // the first new string.
  uint64_t pos = 0;
  for (uint32_t i = 1; i < old_keep; ++i) {
    // The bounds must be tested before area[pos] is read. A kept string with no entry in the new
    // size list is refused too.
    if (area == nullptr || pos >= area_bytes || i >= sizes.size()) return kVmErrorChangeStringLength;
    if (area[pos] != sizes[i]) return kVmErrorChangeStringLength;
    pos += uint64_t{area[pos]} + 3;
  }
  // The new strings follow the kept ones: all of them must fit the area.
  const uint32_t new_used = uint32_t{g.used} + 1;
  // A separate sum, because the adopt pass still needs pos at the first new string. A new string
  // with maximum 5 after the 36 bytes above brings end to 44.
  uint64_t end = pos;
  for (uint32_t i = old_keep; i < new_used && i < sizes.size(); ++i) end += uint64_t{sizes[i]} + 3;
  if (end > area_bytes) return kVmErrorChangeStringArea;
  if (!adopt) return 0;

  pointers.keep_from = static_cast<uint16_t>(g.kept + 1);
  pointers.used = static_cast<uint16_t>(new_used);
  auto* slots = VmdbTableAs<EngineAddr>(vmdb, kTableStringPointers);
  if (slots == nullptr || VmdbTableBytes(vmdb, kTableStringPointers) < uint64_t{new_used} * 4) {
    return kVmErrorChangeSizeString;
  }
  for (uint32_t i = old_keep; i < new_used; ++i) {
    if (i >= sizes.size()) {
      slots[i] = 0;  // no size in the list: no string, as a cold build leaves it
      continue;
    }
    // Slots hold engine addresses, not host pointers, hence the conversion.
    slots[i] = ToEngine(vmdb, area + pos);
    // The maximum has to be in the first byte: the loop over the kept strings reads it there, both
    // to compare it and to find the next string.
    area[pos] = sizes[i];
    area[pos + 1] = 0;
    area[pos + 2] = 0;
    pos += uint64_t{sizes[i]} + 3;
  }
  return 0;
}

// Walks the new instance list in step with the running table, so the n-th list entry is compared
// with running row n, starting at 1.
uint16_t InstanceStep(const CodeImage& image, Vmdb* vmdb) {
  const VmdbTable& t = vmdb->tables[kTableBlockInstances];
  if (CodeCountFbInstances(image) != t.capacity) return kVmErrorChangeSizeInstances;
  if (uint32_t{CodeHighestUsedFbInstance(image)} + 1 < t.keep_from) return kVmErrorChangeKeepInstances;
  if (BlockInstanceDataSize(image) > VmdbTableBytes(vmdb, kTableInstanceData)) return kVmErrorChangeInstanceData;

  const auto* running = VmdbTableAs<BlockInstance>(vmdb, kTableBlockInstances);
  const uint64_t rows = VmdbTableBytes(vmdb, kTableBlockInstances) / sizeof(BlockInstance);
  uint32_t kept = t.keep_from;
  // Keeps the highest row read inside the table: with 10 rows and keep_from 10 the loop ends at
  // row 9. An empty table gives 0 and the loop does not run.
  if (kept + uint64_t{1} > rows) kept = rows > 0 ? static_cast<uint32_t>(rows - 1) : 0;
  FbInstanceWalker walker(image);
  FbInstanceEntry entry;
  for (uint32_t i = 1; i <= kept; ++i) {
    // Next must come first, since it advances the list once per row and fills entry. A list that
    // ends before the kept rows do is refused.
    if (!walker.Next(&entry) || running == nullptr || running[i].code_word != entry.code_word) {
      return kVmErrorChangeInstanceCode;
    }
  }
  return 0;
}

// Only programs described by the new code are visited, so a running program that is absent from it
// causes no refusal here.
uint16_t ProgramStep(const CodeImage& image, Vmdb* vmdb) {
  const VmdbTable& t = vmdb->tables[kTablePrograms];
  const auto* running = VmdbTableAs<ProgramEntry>(vmdb, kTablePrograms);
  const uint64_t rows = VmdbTableBytes(vmdb, kTablePrograms) / sizeof(ProgramEntry);
  ProgramDescriptorWalker walker(image);
  ProgramDescriptor d;
  while (walker.Next(&d)) {
    // Tested against the capacity and the real number of rows, so that the read of
    // running[d.index] below stays inside the table.
    if (d.index >= t.capacity || d.index >= rows) return kVmErrorChangeProgramCount;
    if (d.index > t.used || running == nullptr) continue;
    // The running kind alone decides: a program of another kind may become kind 1 or 2, but not
    // the reverse.
    const uint16_t kind = running[d.index].kind;
    // Kinds 1 and 2 keep state across cycles that another kind would not.
    if ((kind == 1 || kind == 2) && d.kind != kind) return kVmErrorChangeProgramKind;
  }
  return 0;
}

// Runs in both passes and changes nothing in either.
uint16_t PointerStep(const CodeImage& image, const Vmdb* vmdb) {
  const VmdbTable& t = vmdb->tables[kTablePointers];
  if (CodeCountPointers(image) != t.capacity) return kVmErrorChangeSizePointers;
  if (uint32_t{CodeUsedPointers(image)} + 1 < t.keep_from) return kVmErrorChangeKeepPointers;
  return 0;
}

// Program code is executed without bounds checks on its fixed operands, so new
// code must pass the same check pass as at a cold start, against the tables it
// is about to use.
bool ProgramsPassCheck(const CodeImage& image, Vmdb* vmdb) {
  ProgramCheckLimits limits = ProgramCheckLimitsOf(vmdb);
  uint32_t count = 0;
  ProgramDescriptorWalker walker(image);
  ProgramDescriptor d;
  while (walker.Next(&d)) ++count;
  // The other limits come from the running VMDB, but the program count must be that of the new
  // code, which may differ.
  limits.programs = count;
  const ProgramCheckResult check = CheckAllPrograms(image, limits);
  if (check.ok()) return true;
  TracePrint("Code refused: program %u at %u: %s\n", check.program, check.position,
             ProgramCheckFaultText(check.fault));
  return false;
}

uint16_t Refuse(Vmdb* vmdb, uint16_t code) {
  PostEngineError(vmdb, code, 0, 0);
  return code;
}

}  // namespace

// Once a step fails, the later ones are skipped. In the adopt pass the tables before the failing
// step have then already been changed, those after it have not.
bool CheckOnlineChange(const CodeImage& image, Vmdb* vmdb, bool adopt, uint16_t* code) {
  *code = 0;
  uint16_t result = 0;
  for (const ValueStep& step : kValueSteps) {
    if (result == 0) result = ValueTableStep(image, vmdb, step, adopt);
  }
  if (result == 0) result = StringStep(image, vmdb, adopt);
  if (!adopt) {
    if (result == 0) result = InstanceStep(image, vmdb);
    // The count must be equal; a table with room to spare is refused as well.
    if (result == 0 && CodeCountCustomFunctions(image) != vmdb->tables[kTableCustomFunctions].capacity) {
      result = kVmErrorChangeSizeCustomFunctions;
    }
    if (result == 0) result = ProgramStep(image, vmdb);
  }
  if (result == 0) result = PointerStep(image, vmdb);
  *code = result;
  return result == 0;
}

uint16_t CheckChangeKeysAndState(const CodeImage& image, Vmdb* vmdb) {
  const VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  if (info == nullptr || status == nullptr) return kVmErrorChangeNoAppInfo;
  const uint32_t key = CodeChangeKey(image);
  // A key of 0 is refused even if the running key is also 0.
  if (key == 0 || key != info->change_key) return kVmErrorChangeKey1;
  // Tested before the second key, so busy programs are reported even when that key differs too.
  // The flags only choose which code is returned.
  if (ProgramsBusy(vmdb) != 0) {
    return (status->flags & (kStatusBreakpoints | kStatusHeld)) != 0 ? kVmErrorChangeHeld : kVmErrorChangeInsideCall;
  }
  if (CodeChangeKey2(image) != info->change_key2) return kVmErrorChangeKey2;
  return 0;
}

uint16_t CheckChangeResources(const CodeImage& image, Vmdb* vmdb) {
  if (AnyHandleInUse(vmdb) != 0) return kVmErrorChangeHandleInUse;
  // Unlike the table steps this is an upper bound: fewer timers than the capacity are accepted.
  if (CodeCountTimers(image) > vmdb->tables[kTableRunningTimers].capacity) return kVmErrorChangeTooManyTimers;
  return 0;
}

uint16_t CheckChangeCallDepth(const CodeImage& image, Vmdb* vmdb) {
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr) return kVmErrorChangeCallDepth;
  // Both limits must hold: the depth recorded in the status and the entries of the call-stack
  // table. Equal values pass.
  if (CodeCallDepth(image) > status->call_depth) return kVmErrorChangeCallDepth;
  if (CallStackEntries(image) > vmdb->tables[kTableCallStack].capacity) return kVmErrorChangeCallDepth;
  return 0;
}

uint16_t CheckCodeCompatible(const CodeImage& image, Vmdb* vmdb) {
  // The signature and structure checks come first because all later steps read from the image. A
  // failure here returns without posting an error.
  if (CheckCodeSignature(image) != kCodeSignatureOk || CheckCodeImage(image) != CodeImageFault::kNone) {
    return kChangeRefusedInvalidCode;
  }
  const VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  if (info == nullptr || status == nullptr || info->marker != kAppInfoMarker) {
    return Refuse(vmdb, kVmErrorChangeNoAppInfo);
  }
  if (CodeHeaderWord(image, kCodeWordCompatibilityStamp) != status->compat_stamp) {
    return Refuse(vmdb, kVmErrorCompatibilityStamp);
  }
  if (!IsSameApplication(image, status->app_name)) {
    // Posted directly and not through Refuse, because the posted code and the returned one differ.
    PostEngineError(vmdb, kVmErrorOtherApplication, 0, 0);
    return kChangeRefusedOtherApplication;
  }
  if (const uint16_t code = CheckChangeKeysAndState(image, vmdb); code != 0) return Refuse(vmdb, code);
  // adopt is false, so a refusal here or further down leaves the value and string tables as they
  // were.
  if (uint16_t code = 0; !CheckOnlineChange(image, vmdb, false, &code)) return Refuse(vmdb, code);
  // The tables now match the new code; its programs must fit them.
  if (!ProgramsPassCheck(image, vmdb)) return kChangeRefusedInvalidCode;
  if (const uint16_t code = CheckChangeResources(image, vmdb); code != 0) return Refuse(vmdb, code);
  if (LibraryHookCheckChange(image, vmdb) != 0) return Refuse(vmdb, kVmErrorChangeLibraryHook);
  if (CodeRawAreaSize(image) > VmdbTableBytes(vmdb, kTableRawArea)) return Refuse(vmdb, kVmErrorChangeRawArea);
  if (IoDriversFit(vmdb, image) != 0) return Refuse(vmdb, kVmErrorChangeIoDrivers);
  if (CheckRetainLayout(image, vmdb) != 0) return Refuse(vmdb, kVmErrorRetainLayoutChanged);
  if (SymbolTableChanged(vmdb, image) != 0) return Refuse(vmdb, kVmErrorChangeSymbolLayout);
  if (CheckProgramLists(image) != 0) return Refuse(vmdb, kVmErrorChangeProgramLists);
  if (CheckChangeCallDepth(image, vmdb) != 0) return Refuse(vmdb, kVmErrorChangeCallDepth);
  NetworkServices& net = Network();
  const uint8_t* modbus = CodeModbusMasterConfig(image);
  // The size runs from the configuration to the end of the image, so it is an upper bound: in an
  // image of 10000 bytes with the configuration at offset 9200 it is 800. Without a configuration
  // it is 0.
  const uint32_t modbus_size = modbus != nullptr ? static_cast<uint32_t>(image.data + image.size - modbus) : 0;
  if (net.ModbusConfigTooLarge(vmdb, modbus, modbus_size)) return Refuse(vmdb, kVmErrorChangeModbus);
  if (net.BindingCapacityExceeded(image, vmdb)) return Refuse(vmdb, kVmErrorChangeBinding);
  return 0;
}

}  // namespace velmora
