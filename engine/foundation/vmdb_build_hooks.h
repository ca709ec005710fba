#pragma once
// The variable database is sized and built here, but several of its tables
// belong to the virtual machine and to the driver loader, which live in
// libraries of their own. They plug in through this table; an empty slot is
// skipped (sizes 0, results 0), so the foundation builds an application on
// its own.
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

struct CodeImage;
struct Vmdb;

struct VmdbBuildHooks {
  // Sizing.
  uint32_t (*count_registered_blocks)() = nullptr;                 // table 12 capacity
  uint32_t (*sum_block_class_data_size)() = nullptr;               // table 14 bytes
  uint32_t (*block_instance_data_size)(const CodeImage&) = nullptr;  // table 15 bytes
  uint32_t (*library_hook_size)() = nullptr;                       // table 23 bytes
  uint32_t (*io_drivers_size)(const CodeImage&) = nullptr;          // table 39 bytes

  // Build, in the order the build calls them.
  FunctionIndex (*dispatcher)() = nullptr;  // the standard-function dispatcher
  // Refuses (non-zero) program code that does not fit the tables just sized.
  uint16_t (*check_programs)(const CodeImage&, Vmdb*) = nullptr;
  uint16_t (*init_program_states)(Vmdb*) = nullptr;
  uint16_t (*bind_block_classes)(const CodeImage&, Vmdb*) = nullptr;
  uint16_t (*bind_block_instances)(const CodeImage&, Vmdb*, bool init) = nullptr;
  uint16_t (*bind_custom_functions)(const CodeImage&, Vmdb*) = nullptr;
  uint16_t (*library_hook_open)(const CodeImage&, Vmdb*) = nullptr;
  void (*library_hook_close)(Vmdb*) = nullptr;
  uint16_t (*io_drivers_open)(const CodeImage&, Vmdb*) = nullptr;
  void (*io_drivers_close)(Vmdb*) = nullptr;
  uint16_t (*build_retain_layout)(const CodeImage&, Vmdb*) = nullptr;
  uint16_t (*after_build)(const CodeImage&, Vmdb*) = nullptr;
};

// The hooks in force. Installed once at start-up, before any build.
const VmdbBuildHooks& BuildHooks();
void InstallBuildHooks(const VmdbBuildHooks& hooks);

}  // namespace velmora
