/*
 * Keeps one dynamically loaded library and its entry function in two file-level pointers.
 * LoadSerialDriver sets them, ForwardToSerialDriver calls through the entry and UnloadSerialDriver
 * clears both. The pointers have no lock of their own, so calls must not overlap.
 */
#include "serial_driver.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/driver_trace.h"
#include "foundation/library_file.h"
#include "foundation/program_dir.h"

namespace velmora::vada {
namespace {

constexpr char kLibrary[] = "Vada_SerialIo.dll";
constexpr char kEntry[] = "VADA_SERIALIO";

void* library = nullptr;
DriverEntry entry = nullptr;

bool IsVadaFolderName(const std::string& name) {
  constexpr char kFolder[] = "vada";
  // Equal length keeps the index inside kFolder; "VADA" matches, "vada2" does not.
  if (name.size() != sizeof kFolder - 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kFolder[i]) return false;
  }
  return true;
}

// The "vada" folder of the directory in whatever letter case it is written;
// on the controller's file system the case does not matter.
std::filesystem::path VadaFolder(const std::filesystem::path& directory) {
  std::error_code error;
  // A directory that cannot be opened yields no items instead of throwing, and the lower-case path
  // below is used.
  for (const auto& item : std::filesystem::directory_iterator(directory, error)) {
    if (item.is_directory(error) && IsVadaFolderName(item.path().filename().string())) return item.path();
  }
  return directory / "vada";
}

}  // namespace

void LoadSerialDriver() {
  // An open walk may call this for several modules: after a success the later calls do nothing,
  // after a failure each one tries and traces again.
  if (library != nullptr) return;
  // The folder of the runtime's executable is its program directory.
  const std::filesystem::path directory = ProgramDirectory();
  void* loaded = OpenLibrary(directory / kLibrary);
  if (loaded == nullptr) loaded = OpenLibrary(VadaFolder(directory) / kLibrary);
  if (loaded == nullptr) {
    entry = nullptr;
    DriverTracePrintf("[KOV IO] ERROR: Vada_SerialIo.dll failed to load.");
    return;
  }
  library = loaded;
  // A missing symbol leaves the entry null: the library counts as loaded, but forwarded calls do
  // nothing.
  entry = reinterpret_cast<DriverEntry>(dlsym(library, kEntry));
}

void UnloadSerialDriver() {
  if (library == nullptr) return;
  dlclose(library);
  library = nullptr;
  // The address may no longer be mapped after dlclose.
  entry = nullptr;
}

void ForwardToSerialDriver(uint16_t operation, uint16_t driver_id, Vmdb* vmdb, uint16_t level, void* area,
                           uint32_t argument, void* payload) {
  if (entry != nullptr) entry(operation, driver_id, vmdb, level, area, argument, payload);
}

bool SerialDriverLoaded() { return library != nullptr; }

}  // namespace velmora::vada
