#include "supervisor/missing_plugins.h"

#include <string>

#include "foundation/error_queue.h"
#include "foundation/io_driver_loader.h"
#include "foundation/trace_print.h"
#include "vm/fb_library_loader.h"

namespace velmora {
namespace {

// A name from the image must not break the trace line.
std::string Shown(const char* name) {
  std::string shown;
  for (const char* c = name; *c != '\0'; ++c) shown += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F ? '?' : *c;
  return shown;
}

}  // namespace

void TraceMissingPlugins(Vmdb* vmdb) {
  std::string blocks;
  for (int i = 0; const char* name = GetUnresolvedName(vmdb, i); ++i) {
    const std::string failure = DriverLoadFailure(name);
    if (failure.empty()) {
      blocks += (blocks.empty() ? "" : ", ") + Shown(name);
    } else {
      TracePrint("I/O driver %s: %s\n", Shown(name).c_str(), failure.c_str());
    }
  }
  if (!blocks.empty()) TracePrint("No block library provides %s: %s\n", blocks.c_str(), FbDllFolderReport().c_str());
}

}  // namespace velmora
