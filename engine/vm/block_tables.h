#pragma once
// The VMDB tables that bind an application's function blocks and custom
// functions to their handlers. They are saved in "j8.hot" and read by the
// workbench's memory read, so every size and offset is fixed; handlers are
// function-table indexes and data addresses are VMDB offsets.
#include <cstddef>
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

constexpr uint32_t kBlockNameSize = 16;  // NUL included: at most 15 characters

// Table 12, 0-based: one entry per registered block.
struct BlockClass {
  char name[kBlockNameSize];
  uint32_t class_data_size;     // 16: answer to command 2, rounded up to 8
  uint32_t instance_data_size;  // 20: answer to command 3, rounded up to 8
  FunctionIndex handler;        // 24
  EngineAddr class_data;        // 28: inside table 14
  uint16_t flags;               // 32
  uint16_t code_class_index;    // 34: the code image's index of the class; 0 when unused
};
static_assert(sizeof(BlockClass) == 36);
static_assert(offsetof(BlockClass, class_data_size) == 16);
static_assert(offsetof(BlockClass, instance_data_size) == 20);
static_assert(offsetof(BlockClass, handler) == 24);
static_assert(offsetof(BlockClass, class_data) == 28);
static_assert(offsetof(BlockClass, flags) == 32);
static_assert(offsetof(BlockClass, code_class_index) == 34);

// BlockClass::flags.
constexpr uint16_t kBlockClassRegistered = 0x0001;

// Table 13, 1-based: one entry per block instance of the application.
struct BlockInstance {
  uint16_t class_position;  // 0: its BlockClass entry; 0 for an unresolved instance
  uint16_t flags;           // 2: the class flags, plus kBlockInstanceCycleHook
  FunctionIndex handler;    // 4
  EngineAddr class_data;    // 8
  EngineAddr instance_data;  // 12: inside table 15
  uint32_t code_word;       // 16: copied from the code's instance list
};
static_assert(sizeof(BlockInstance) == 20);
static_assert(offsetof(BlockInstance, flags) == 2);
static_assert(offsetof(BlockInstance, handler) == 4);
static_assert(offsetof(BlockInstance, class_data) == 8);
static_assert(offsetof(BlockInstance, instance_data) == 12);
static_assert(offsetof(BlockInstance, code_word) == 16);

// BlockInstance::flags: the instance gets command 10 after every I/O exchange.
constexpr uint16_t kBlockInstanceCycleHook = 0x8000;

// Table 16, 1-based: one entry per custom function of the application.
struct CustomFunctionRecord {
  char name[kBlockNameSize];
  FunctionIndex handler;  // 16
  int16_t resolved;       // 20: 1 bound to a registry handler, 0 to the missing-function handler
  uint16_t spare;         // 22
};
static_assert(sizeof(CustomFunctionRecord) == 24);
static_assert(offsetof(CustomFunctionRecord, handler) == 16);
static_assert(offsetof(CustomFunctionRecord, resolved) == 20);

}  // namespace velmora
