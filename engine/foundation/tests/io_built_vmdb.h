#pragma once
// A VMDB sized and built from an image the way a cold start does it, with the
// I/O driver table plugged into the build, against the test driver library
// laid out in a temporary program directory.
#include <cstring>
#include <vector>

#include "built_vmdb.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/io_driver_loader.h"
#include "foundation/io_driver_table.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_build_hooks.h"
#include "foundation/vmdb_sizing.h"
#include "test_plugins/plugin_layout.h"

namespace velmora {

inline constexpr char kTestDriver[] = "VADA/Vada_TestIo.dll";
inline constexpr char kTestDriver2[] = "VADA/Vada_TestIo2.dll";

// Every startable image has a symbol section and a TIME group whose highest
// used index is below its allocated one.
inline tools::CodeImageBuilder IoImage() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0);
  return b;
}

// Installs the driver table into the build hooks for the test's lifetime.
class IoHooks {
 public:
  IoHooks() : saved_(BuildHooks()), saved_trace_(GetTraceOutput()) {
    SetTraceOutput(nullptr);
    VmdbBuildHooks hooks = saved_;
    hooks.io_drivers_size = &IoDriversSize;
    hooks.io_drivers_open = [](const CodeImage& image, Vmdb* vmdb) { return IoDriversOpen(vmdb, image); };
    hooks.io_drivers_close = &IoDriversClose;
    InstallBuildHooks(hooks);
    IoDriversInit();
  }
  ~IoHooks() {
    IoDriversUnload();
    InstallBuildHooks(saved_);
    SetTraceOutput(saved_trace_);
  }

 private:
  VmdbBuildHooks saved_;
  TraceOutput saved_trace_;
};

// A VMDB built with the drivers of the image.
class IoBuilt : public BuiltVmdb {
 public:
  using BuiltVmdb::BuiltVmdb;
  uint32_t table39() const { return directory[kTableIoDrivers].byte_size; }
};

}  // namespace velmora
