#pragma once
// The module libraries of the folder "VADA\IoDll\": each is loaded once, kept
// when it exports "_GetName", "_GetVersion" and "_CreateModule", and asked for
// the module objects of the models it lists. A configured version matches a
// library's when the middle numbers of the two "%d.%d.%d" texts are equal.
//
// The driver keeps one registry (Instance), created by the first port that
// binds a module and kept, with its libraries loaded, across closes and later
// opens until the driver library itself is unloaded (after its close has
// released every module object). Tests and tools may make registries of their
// own over any folder.
//
// No lock: the registry is reached from the driver's open only, one engine
// thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/trace_print.h"
#include "remote_module.h"

namespace velmora::serialio {

using GetNameExport = const char* const* (*)(int* count);
using GetVersionExport = const char* (*)();
using CreateModuleExport = modules::RemoteModule* (*)();
using SetTraceExport = void (*)(TracePrintFunction sink);

struct ModuleLibraryEntry {
  void* handle;
  GetNameExport get_name;
  GetVersionExport get_version;
  CreateModuleExport create_module;
  std::string file;  // the file name as found, for tests and tools
  SetTraceExport set_trace;  // null when the library has no trace sink to set
};

class ModuleRegistry {
 public:
  // The registry of the program directory's "VADA\IoDll\", scanned on the
  // first call.
  static ModuleRegistry& Instance();

  // Scans the folder: every file whose name ends in ".dll" in any letter
  // case, in sorted name order. Files that do not load or lack an export are
  // skipped without a trace. A missing folder gives an empty registry. A kept
  // library that exports SetTracePrintFunction is handed a function that
  // passes its texts on to this driver's own trace sink, whenever that is set.
  explicit ModuleRegistry(const std::string& folder);
  // Unloads every library (module objects they made must be released first),
  // switching its tracing off first: the function it was handed goes with
  // this driver, while the library may stay loaded for another user.
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // A new, not yet initialised module of the first library (in scan order)
  // that lists the model (letter case ignored) at a matching version; null,
  // with the traces "%s driver version mismatch. Workbench: %s; Runtime: %s"
  // per mismatch and "Driver not found: %s %s" at the end, when there is
  // none. A library whose _CreateModule answers null ends the search.
  modules::RemoteModule* CreateModule(const char* model, const char* version);

  const std::vector<ModuleLibraryEntry>& libraries() const { return libraries_; }

 private:
  std::vector<ModuleLibraryEntry> libraries_;
};

// The middle number of a "%d.%d.%d" version text; 0 when it cannot be read.
int32_t VersionMiddle(const char* version);

}  // namespace velmora::serialio
