#pragma once
// The I/O configuration records and the driver interface: the contract between
// the main program and every I/O driver library. Each driver library includes
// this header and carries its own build of the engine library, so every size
// and offset below is fixed.
#include <cstddef>
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

struct Vmdb;

// One declaration of the I/O configuration section (extension word 7); the
// list ends with a declaration whose tree offset is 0.
struct __attribute__((packed)) IoDriverDecl {
  uint32_t tree;  // offset of the driver's node tree in the code image
  char name[16];  // library file name without extension, NUL-terminated
};
static_assert(sizeof(IoDriverDecl) == 20);
static_assert(offsetof(IoDriverDecl, name) == 4);

constexpr uint32_t kIoDriverNameSize = 16;  // NUL included

// Levels of a configuration record; other values are skipped.
enum IoLevel : uint16_t {
  kIoLevelRoot = 1,
  kIoLevelGroup = 2,
  kIoLevelSubGroup = 3,
  kIoLevelChannel = 4,
};

// One node of a driver's tree in the code image. Roots and channels carry
// their payload from byte 16, groups and sub-groups from byte 8.
// Records lie at any offset of the image, hence packed: fields read safely unaligned.
struct __attribute__((packed)) IoConfigRecord {
  uint16_t size;       // the next record starts this many bytes further; 0 ends the tree
  uint16_t level;      // IoLevel
  uint16_t driver_id;  // level 1 only
  uint16_t reserved6;
  uint16_t type_code;  // level 4: TypeCode of the bound variable
  uint16_t index;      // level 4: variable index
  uint32_t raw_offset;  // level 4: offset in the raw data area; 0 means the typed variable
};
static_assert(sizeof(IoConfigRecord) == 16);
static_assert(offsetof(IoConfigRecord, level) == 2);
static_assert(offsetof(IoConfigRecord, driver_id) == 4);
static_assert(offsetof(IoConfigRecord, type_code) == 8);
static_assert(offsetof(IoConfigRecord, index) == 10);
static_assert(offsetof(IoConfigRecord, raw_offset) == 12);

constexpr uint32_t kIoRecordHeaderSize = 4;   // size and level: enough to step over a record
constexpr uint32_t kIoPayloadRootChannel = 16;
constexpr uint32_t kIoPayloadGroup = 8;

// In front of every node's private area in VMDB table 39. Links are VMDB
// addresses of other headers, the record a code address; 0 means none.
struct DriverNodeHeader {
  EngineAddr parent;
  EngineAddr first_child;
  EngineAddr next_sibling;
  CodeAddr record;
};
static_assert(sizeof(DriverNodeHeader) == 16);
static_assert(offsetof(DriverNodeHeader, first_child) == 4);
static_assert(offsetof(DriverNodeHeader, next_sibling) == 8);
static_assert(offsetof(DriverNodeHeader, record) == 12);

// VMDB table 39: the header, then one entry per declared driver, then the
// node headers and private areas of all trees.
struct IoDriverTableHeader {
  uint16_t count;
  uint8_t reserved[6];
};
static_assert(sizeof(IoDriverTableHeader) == 8);

struct IoDriverTableEntry {
  FunctionIndex entry;  // the DriverEntry; 0 when the library is missing
  CodeAddr name;        // the name inside the declaration
  EngineAddr root;      // the root node's header
  uint16_t driver_id;
  uint16_t reserved;
};
static_assert(sizeof(IoDriverTableEntry) == 16);
static_assert(offsetof(IoDriverTableEntry, root) == 8);
static_assert(offsetof(IoDriverTableEntry, driver_id) == 12);

enum IoDriverOperation : uint16_t {
  kIoOpSize = 1,        // payload: the record's payload; result: bytes of private area
  kIoOpInitialise = 2,  // area not yet used (zeroed); result: bytes the engine reserves
  kIoOpOpen = 3,        // root area; result 0 success
  kIoOpClose = 4,       // root area; result ignored
  kIoOpExchange = 5,    // root area, argument the cycle time stamp; result ignored
  kIoOpVersion = 6,     // payload: a `const char**` that receives the version text; result 0
};

// The single entry of a driver library, exported under the upper-cased
// library name. Private areas belong to the driver and may hold native
// pointers: a driver answers their sizes with sizeof.
using DriverEntry = int32_t (*)(uint16_t operation, uint16_t driver_id, Vmdb* vmdb, uint16_t level, void* area,
                                uint32_t argument, void* payload);

// The optional export through which a library receives the trace function.
constexpr char kSetTracePrintExport[] = "SetTracePrintFunction";

}  // namespace velmora
