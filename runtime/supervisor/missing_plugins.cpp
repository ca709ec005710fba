/*
 * Splits the application's unresolved names by whether DriverLoadFailure gives a reason: a name
 * with one gets its own trace line at once, while the others are gathered into a single closing
 * line with the block folder's report.
 */
#include "supervisor/missing_plugins.h"

#include <string>

#include "foundation/error_queue.h"
#include "foundation/io_driver_loader.h"
#include "foundation/trace_print.h"
#include "vm/fb_library_loader.h"

namespace velmora {

void TraceMissingPlugins(Vmdb* vmdb) {
  std::string blocks;
  for (int i = 0; const char* name = GetUnresolvedName(vmdb, i); ++i) {
    const std::string failure = DriverLoadFailure(name);
    if (failure.empty()) {
      blocks += (blocks.empty() ? "" : ", ") + TraceShown(name);
    } else {
      TracePrint("I/O driver %s: %s\n", TraceShown(name).c_str(), failure.c_str());
    }
  }
  if (!blocks.empty()) TracePrint("No block library provides %s: %s\n", blocks.c_str(), FbDllFolderReport().c_str());
}

}  // namespace velmora
