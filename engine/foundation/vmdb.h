#pragma once
// The variable database: one block that begins with a directory of 40 table
// descriptors. Drivers and block libraries read it through their own build of
// this library, so every size and offset here is a fixed interface.
#include <cstddef>
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

constexpr int kVmdbTableCount = 40;
constexpr uint32_t kVmdbDirectorySize = 640;

struct VmdbTable {
  EngineAddr address;     // where the table starts, as an offset from the block start
  uint32_t byte_size;     // 0: element_size * capacity
  uint16_t element_size;
  uint16_t keep_from;     // first index a keep pass initialises
  uint16_t used;
  uint16_t capacity;
};
static_assert(sizeof(VmdbTable) == 16);
static_assert(offsetof(VmdbTable, byte_size) == 4);
static_assert(offsetof(VmdbTable, element_size) == 8);
static_assert(offsetof(VmdbTable, keep_from) == 10);
static_assert(offsetof(VmdbTable, used) == 12);
static_assert(offsetof(VmdbTable, capacity) == 14);

enum VmdbTableNo : int {
  kTableStatus = 0,
  kTableErrorQueue = 1,
  kTableSystemProgram = 2,
  kTableAppInfo = 3,
  kTablePrograms = 4,
  kTableLockFlags = 5,
  kTable8Bit = 6,
  kTable16Bit = 7,
  kTable32Bit = 8,
  kTable64Bit = 9,
  kTableTime = 10,
  kTableRunningTimers = 11,
  kTableBlockClasses = 12,
  kTableBlockInstances = 13,
  kTableClassData = 14,
  kTableInstanceData = 15,
  kTableCustomFunctions = 16,
  kTableStringPointers = 17,
  kTableStringArea = 18,
  kTableHandles = 19,
  kTableSfcSteps = 20,
  kTableSfcTransitions = 21,
  kTableUnresolvedNames = 22,
  kTableLibraryArea = 23,
  kTableSymbols = 24,
  kTableSymbolBuckets = 25,
  kTablePointers = 26,
  kTableSignalRecorder = 27,
  kTableProgramLists = 28,
  kTableCallStack = 29,
  kTableModbus = 30,
  kTableEventSubscriptions = 32,
  kTableBindingConnections = 33,
  kTableBoundVariables = 34,
  kTableRawArea = 35,
  kTableIoDrivers = 39,
};

// The block itself; the tables follow the directory.
struct Vmdb {
  VmdbTable tables[kVmdbTableCount];
};
static_assert(sizeof(Vmdb) == kVmdbDirectorySize);

struct CycleTiming {
  uint32_t period_us;
  uint32_t last_us;
  uint32_t longest_us;
};

struct VmdbBreakpoint {
  int16_t program;
  int16_t position;
  int16_t kind;  // 0: free slot
  int16_t reserved;
};
static_assert(sizeof(VmdbBreakpoint) == 8);

// Table 0.
struct VmdbStatus {
  char app_name[16];
  CycleTiming timing;            // 16, 20, 24
  uint32_t cycle_stamp;          // 28: tick at the start of the current cycle
  uint32_t overruns;             // 32
  uint32_t cycle_count;          // 36: completed program passes
  uint32_t descriptor_word34;    // 40
  uint32_t descriptor_word16;    // 44
  uint32_t image_crc;            // 48
  uint32_t code_stamp;           // 52
  uint32_t compat_stamp;         // 56
  uint16_t flags;                // 60
  uint16_t held_program;         // 62
  uint16_t held_position;        // 64
  uint16_t held_word3;           // 66
  uint16_t error_count;          // 68
  uint16_t unresolved_count;     // 70
  uint16_t system_program_queued;  // 72
  uint16_t running_timer_count;  // 74
  VmdbBreakpoint breakpoints[16];  // 76
  uint32_t options;              // 204
  uint32_t reserved208;          // 208
  uint32_t first_cycle_stamp;    // 212
  uint32_t locked_count;         // 216
  uint16_t call_depth;           // 220
  char csv_separator;            // 222
  char csv_decimal_point;        // 223
  uint32_t text_buffer_size;     // 224
  uint32_t text_buffer_error;    // 228
  uint32_t xml_node_count;       // 232
  uint32_t xml_error;            // 236
  uint32_t run_seconds;          // 240
  uint32_t run_millis;           // 244
};
static_assert(sizeof(VmdbStatus) == 248);
static_assert(offsetof(VmdbStatus, timing) == 16);
static_assert(offsetof(VmdbStatus, cycle_stamp) == 28);
static_assert(offsetof(VmdbStatus, overruns) == 32);
static_assert(offsetof(VmdbStatus, cycle_count) == 36);
static_assert(offsetof(VmdbStatus, image_crc) == 48);
static_assert(offsetof(VmdbStatus, compat_stamp) == 56);
static_assert(offsetof(VmdbStatus, flags) == 60);
static_assert(offsetof(VmdbStatus, held_program) == 62);
static_assert(offsetof(VmdbStatus, error_count) == 68);
static_assert(offsetof(VmdbStatus, running_timer_count) == 74);
static_assert(offsetof(VmdbStatus, breakpoints) == 76);
static_assert(offsetof(VmdbStatus, options) == 204);
static_assert(offsetof(VmdbStatus, first_cycle_stamp) == 212);
static_assert(offsetof(VmdbStatus, locked_count) == 216);
static_assert(offsetof(VmdbStatus, call_depth) == 220);
static_assert(offsetof(VmdbStatus, csv_separator) == 222);
static_assert(offsetof(VmdbStatus, text_buffer_size) == 224);
static_assert(offsetof(VmdbStatus, run_seconds) == 240);
static_assert(offsetof(VmdbStatus, run_millis) == 244);

// Status flags (VmdbStatus::flags).
enum : uint16_t {
  kStatusRunning = 0x0001,
  kStatusStopped = 0x0002,
  kStatusBit4 = 0x0004,
  kStatusHeld = 0x0008,
  kStatusErrors = 0x0010,
  kStatusDegrees = 0x0020,
  kStatusForced = 0x0040,
  kStatusOnePass = 0x0100,
  kStatusPublicEventsPaused = 0x0200,
  kStatusBuildMark400 = 0x0400,
  kStatusRawArea = 0x1000,
  kStatusBreakpoints = 0x2000,
  kStatusUnresolved = 0x4000,
  kStatusBuildMark8000 = 0x8000,
};

// Option flags (VmdbStatus::options).
enum : uint32_t {
  kOptionProgramLists = 0x0002,
  kOptionNoWord12Bit0 = 0x0004,
  kOptionSkipIoWhenHeld = 0x0008,
  kOptionOnlineChange = 0x0010,
  kOptionWord21Bit0 = 0x0020,
  kOptionRetainLoaded = 0x0040,
  kOptionEdgesStartTrue = 0x0080,
  kOptionSfc = 0x0100,
  kOptionShiftZeroFill = 0x0200,
};

constexpr uint32_t kAppInfoMarker = 0x8000026;

// Table 3, followed by the fixed application heap when the image asks for one.
struct VmdbAppInfo {
  uint32_t marker;               // 0
  uint32_t code_attached;        // 4: 1 while code is attached (the base lives in the context)
  uint32_t change_key;           // 8
  uint32_t change_key2;          // 12
  CodeAddr aux_table;            // 16
  uint32_t extension_word1;      // 20
  uint32_t raw_area_used;        // 24
  uint8_t retain_layout[56];     // 28
  FunctionIndex dispatcher;      // 84: the standard-function dispatcher
  uint32_t string_table_number;  // 88
  CodeAddr string_table;         // 92
  uint32_t param_tree;           // 96: never attached in this runtime
  uint32_t reserved100;          // 100
  uint32_t symbol_signature;     // 104
  uint32_t heap;                 // 108: fixed heap (engine address) or growable-heap token
};
static_assert(sizeof(VmdbAppInfo) == 112);
static_assert(offsetof(VmdbAppInfo, retain_layout) == 28);
static_assert(offsetof(VmdbAppInfo, dispatcher) == 84);
static_assert(offsetof(VmdbAppInfo, string_table) == 92);
static_assert(offsetof(VmdbAppInfo, symbol_signature) == 104);
static_assert(offsetof(VmdbAppInfo, heap) == 108);

// Table 4: one entry per program index from 1.
struct ProgramEntry {
  CodeAddr code;          // 0
  uint32_t word2;         // 4: copied from the descriptor, not interpreted
  int32_t resume;         // 8: resume position
  uint16_t flags;         // 12
  uint16_t kind;          // 14: 0 main program
  uint16_t saved_depth;   // 16
  uint16_t save_area;     // 18: first call-stack entry of the program's save area; 0 none
  uint16_t divider;       // 20: cycle-divider counter
  uint16_t spare;         // 22
};
static_assert(sizeof(ProgramEntry) == 24);
static_assert(offsetof(ProgramEntry, resume) == 8);
static_assert(offsetof(ProgramEntry, save_area) == 18);

// Table 28.
struct ProgramListEntry {
  CodeAddr name;     // the list record's name
  CodeAddr indexes;  // its zero-terminated u16 program indexes
};
static_assert(sizeof(ProgramListEntry) == 8);

// Table 29.
struct CallStackEntry {
  uint16_t program;
  uint16_t position;
};
static_assert(sizeof(CallStackEntry) == 4);

// The padded size of one table (a multiple of 8), in 64 bits so that a lying
// directory cannot wrap.
uint64_t VmdbTableSpan(const VmdbTable& table);

// Block size for a sized directory; 0 when the block would be larger than an
// engine address can reach (the caller refuses the application).
uint32_t ComputeVmdbSize(const VmdbTable (&directory)[kVmdbTableCount]);

// Lays the tables out in order from byte 640. Refuses (false) a directory whose
// tables do not fit in block_size, so a damaged saved block is never trusted.
bool AssignVmdbAddresses(Vmdb* vmdb, uint32_t block_size);

// Start of table k as a native pointer; null for an unassigned or damaged descriptor.
uint8_t* VmdbTableData(Vmdb* vmdb, int table);
const uint8_t* VmdbTableData(const Vmdb* vmdb, int table);
uint64_t VmdbTableBytes(const Vmdb* vmdb, int table);

// Table k as records of T; null unless the table holds at least one, so a
// damaged saved block cannot make a record reach into the next table.
template <class T>
T* VmdbTableAs(Vmdb* vmdb, int table) {
  if (VmdbTableBytes(vmdb, table) < sizeof(T)) return nullptr;
  return reinterpret_cast<T*>(VmdbTableData(vmdb, table));
}

inline VmdbStatus* GetVmdbStatus(Vmdb* vmdb) { return VmdbTableAs<VmdbStatus>(vmdb, kTableStatus); }
inline VmdbAppInfo* GetVmdbAppInfo(Vmdb* vmdb) { return VmdbTableAs<VmdbAppInfo>(vmdb, kTableAppInfo); }

}  // namespace velmora
