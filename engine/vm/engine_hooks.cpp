/*
 * Fills one VmdbBuildHooks table with the engine's functions and installs it, so that the VMDB
 * build reaches the program check, block registry, I/O drivers and retain layout through pointers.
 * Lambdas stand where a function's signature or result does not fit its hook.
 */
#include "vm/engine_hooks.h"

#include "foundation/io_driver_table.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_build_hooks.h"
#include "vm/block_registry.h"
#include "vm/program_check.h"
#include "vm/program_scheduler.h"
#include "vm/retain_layout.h"
#include "vm/std_function_table.h"
#include "vm/threaded_code.h"

namespace velmora {

void InstallEngineBuildHooks() {
  VmdbBuildHooks hooks;
  hooks.count_registered_blocks = &CountRegisteredBlocks;
  hooks.sum_block_class_data_size = &SumBlockClassDataSize;
  hooks.block_instance_data_size = &BlockInstanceDataSize;
  hooks.library_hook_size = &LibraryHookSize;
  hooks.io_drivers_size = &IoDriversSize;
  hooks.dispatcher = &StdDispatcherIndex;
  // Code is translated only after all programs have passed the check. A fault leaves it
  // untranslated, traces the program and position, and returns kBuildBadImage.
  hooks.check_programs = [](const CodeImage& image, Vmdb* vmdb) -> uint16_t {
    const ProgramCheckResult check = CheckAllPrograms(image, ProgramCheckLimitsOf(vmdb));
    if (check.ok()) {
      TranslateAttachedCode(vmdb);
      return 0;
    }
    TracePrint("Code refused: program %u at %u: %s\n", check.program, check.position,
               ProgramCheckFaultText(check.fault));
    return kBuildBadImage;
  };
  hooks.init_program_states = [](Vmdb* vmdb) -> uint16_t {
    InitProgramStates(vmdb);
    return 0;
  };
  hooks.bind_block_classes = &BindBlockClasses;
  hooks.bind_block_instances = &BindBlockInstances;
  hooks.bind_custom_functions = &BindCustomFunctions;
  hooks.library_hook_open = &LibraryHookOpen;
  hooks.library_hook_close = &LibraryHookClose;
  // The hook passes the image first and IoDriversOpen takes the VMDB first, so the arguments are
  // swapped here.
  hooks.io_drivers_open = [](const CodeImage& image, Vmdb* vmdb) { return IoDriversOpen(vmdb, image); };
  hooks.io_drivers_close = &IoDriversClose;
  hooks.build_retain_layout = &BuildRetainLayout;
  hooks.after_build = &AfterBuildHook;
  InstallBuildHooks(hooks);
}

}  // namespace velmora
