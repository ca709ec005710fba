#include "module_registry.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/driver_trace.h"
#include "foundation/library_file.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"

namespace velmora::serialio {
namespace {

bool IsLibraryName(const std::string& name) {
  constexpr size_t kExtension = 4;  // ".dll"
  return name.size() > kExtension && strcasecmp(name.c_str() + name.size() - kExtension, ".dll") == 0;
}

std::vector<std::string> LibraryFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = item.path().filename().string();
    if (IsLibraryName(name) && !item.is_directory(error)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A library file the loader must not get (cut short, not a regular file) is
// named with why; the start goes on without its modules, as without a
// missing library. One that merely does not load is skipped silently.
void TraceRefusedLibrary(const std::string& path, const std::string& why) {
  vada::DriverTracePrintf("Module library \"%s\" not used: %s", TraceShown(path.c_str()).c_str(), why.c_str());
}

// What the module libraries trace with: their finished texts go on to the
// driver's sink as they stand, read at every call, so a sink set after the
// scan (or switched off) counts as well.
void ForwardModuleTrace(const char* text, ...) {
  if (const TracePrintFunction sink = vada::DriverTraceSink(); sink != nullptr && text != nullptr) sink(text);
}

}  // namespace

int32_t VersionMiddle(const char* version) {
  int numbers[3] = {0, 0, 0};
  if (version != nullptr) std::sscanf(version, "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]);
  return numbers[1];
}

ModuleRegistry& ModuleRegistry::Instance() {
  // Destroyed only when this library is unloaded or the process ends: by
  // then the driver's close has released every module object.
  static ModuleRegistry registry(ProgramPath("VADA\\IoDll\\"));
  return registry;
}

ModuleRegistry::ModuleRegistry(const std::string& folder) {
  for (const std::string& name : LibraryFiles(folder)) {
    const std::string path = (std::filesystem::path(folder) / name).string();
    std::string why;
    void* handle = OpenLibrary(path, &why);
    if (handle == nullptr) {
      if (why.rfind("does not load", 0) != 0) TraceRefusedLibrary(path, why);
      continue;
    }
    ModuleLibraryEntry entry{handle,
                             reinterpret_cast<GetNameExport>(dlsym(handle, "_GetName")),
                             reinterpret_cast<GetVersionExport>(dlsym(handle, "_GetVersion")),
                             reinterpret_cast<CreateModuleExport>(dlsym(handle, "_CreateModule")),
                             name,
                             reinterpret_cast<SetTraceExport>(dlsym(handle, "SetTracePrintFunction"))};
    if (entry.get_name == nullptr || entry.get_version == nullptr || entry.create_module == nullptr) {
      dlclose(handle);
      continue;
    }
    if (entry.set_trace != nullptr) entry.set_trace(&ForwardModuleTrace);
    libraries_.push_back(entry);
  }
}

ModuleRegistry::~ModuleRegistry() {
  for (const ModuleLibraryEntry& entry : libraries_) {
    if (entry.set_trace != nullptr) entry.set_trace(nullptr);
    dlclose(entry.handle);
  }
}

modules::RemoteModule* ModuleRegistry::CreateModule(const char* model, const char* version) {
  const char* const wanted_model = model != nullptr ? model : "";
  const char* const wanted_version = version != nullptr ? version : "";
  for (const ModuleLibraryEntry& entry : libraries_) {
    int count = 0;
    const char* const* names = entry.get_name(&count);
    const char* library_version = entry.get_version();
    if (names == nullptr) continue;
    for (int i = 0; i < count; ++i) {
      if (names[i] == nullptr || strcasecmp(names[i], wanted_model) != 0) continue;
      if (VersionMiddle(wanted_version) == VersionMiddle(library_version)) return entry.create_module();
      vada::DriverTracePrintf("%s driver version mismatch. Workbench: %s; Runtime: %s", wanted_model,
                              wanted_version, library_version != nullptr ? library_version : "");
    }
  }
  vada::DriverTracePrintf("Driver not found: %s %s", wanted_model, wanted_version);
  return nullptr;
}

}  // namespace velmora::serialio
