// "Config.bin" as the file service may have written it, read as the runtime
// main thread reads it at start: whatever the bytes, the settings in use name
// a workbench port and a retain file base name that ends inside its field, a
// short file is completed to the record's size and a longer one keeps its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "kovsdk/kovsim_program_dir.h"
#include "supervisor/runtime_config.h"

namespace {

// Formats every trace text, as the runtime would, and drops it.
void DropTrace(const char*) {}

struct Fixture {
  std::string dir;
  Fixture() {
    char pattern[] = "/tmp/velmora-fuzz-config-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    velmora::SetProgramDirectory(dir.c_str());
    velmora::SetTraceOutput(&DropTrace);
  }
  std::string Path() const { return dir + "/Config.bin"; }
};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  std::ofstream(fixture.Path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  velmora::LoadRuntimeConfig();
  const velmora::RuntimeConfig& used = velmora::CurrentRuntimeConfig();
  Check(used.workbench_port != 0);
  Check(std::memchr(used.retain_base_name, 0, sizeof used.retain_base_name) != nullptr);
  struct stat info{};
  Check(stat(fixture.Path().c_str(), &info) == 0);
  Check(static_cast<size_t>(info.st_size) == (size < velmora::kRuntimeConfigSize ? velmora::kRuntimeConfigSize : size));
  return 0;
}
