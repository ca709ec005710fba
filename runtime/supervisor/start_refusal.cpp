#include "supervisor/start_refusal.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/code_image.h"
#include "foundation/error_queue.h"
#include "foundation/function_table.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/missing_plugins.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/runtime_state.h"
#include "vm/block_registry.h"
#include "vm/block_tables.h"

namespace velmora {
namespace {

// A start name comes from the workbench: it is shown no longer than this.
constexpr size_t kShownNameLength = 32;

// Instances bound to nothing: their class is missing, or its instance data
// did not fit the table.
uint32_t UnboundInstances(Vmdb* vmdb) {
  const VmdbTable& table = vmdb->tables[kTableBlockInstances];
  const auto* instances = VmdbTableAs<BlockInstance>(vmdb, kTableBlockInstances);
  if (instances == nullptr || table.element_size != sizeof(BlockInstance)) return 0;
  const uint64_t rows = VmdbTableBytes(vmdb, kTableBlockInstances) / sizeof(BlockInstance);
  uint32_t unbound = 0;
  for (uint32_t i = 1; i <= table.used && i < rows; ++i) {
    unbound += FunctionAs<BlockHandler>(vmdb, instances[i].handler) == &MissingBlockHandler ? 1 : 0;
  }
  return unbound;
}

// The application a start is about, as its trace names it: the one the
// request named; for a request without a name, the one loaded (the one in
// the way, or the one being started), else the one in the code read for the
// start. Empty when none is known. The state is read on the life-cycle
// owner (where the starts run), or when the gate lets a reader in: a trace
// never waits on a lock.
std::string StartedApplication(const char* name) {
  if (name != nullptr && name[0] != 0) return TraceShown(name, kShownNameLength);
  RuntimeState& rt = Runtime();
  const LifeCycleReader reader;
  if (!reader.held()) return "";
  if (Vmdb* vmdb = rt.vmdb.load()) {
    const VmdbStatus* status = GetVmdbStatus(vmdb);
    if (status != nullptr && status->app_name[0] != 0) return TraceShown(status->app_name, sizeof status->app_name);
  }
  char code_name[kAppNameSize];
  if (CodeAppName(RunningCode(), code_name)) return TraceShown(code_name, sizeof code_name);
  return "";
}

// "<start> of "<application>"", or the start alone when no application is known.
std::string StartOf(const char* start, const char* name) {
  const std::string application = StartedApplication(name);
  return application.empty() ? std::string(start) : std::string(start) + " of \"" + application + "\"";
}

}  // namespace

const char* ChangeRefusal() { return UnitIsPassive() ? kPassiveUnitRefusal : nullptr; }

void TraceStartRefused(const char* start, const char* name, uint16_t status, const char* reason) {
  TracePrint("%s refused (%u): %s\n", StartOf(start, name).c_str(), status, reason);
}

void TraceStarted(const char* start) {
  char name[kAppNameSize];
  OperatorView().Name(name, sizeof name);
  TracePrint("%s of \"%s\"\n", start, TraceShown(name, sizeof name).c_str());
}

bool TraceUnresolvedStart(const char* start, const char* name, Vmdb* vmdb) {
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr || (status->flags & kStatusUnresolved) == 0) return false;
  std::string missing;
  for (int i = 0; const char* unresolved = GetUnresolvedName(vmdb, i); ++i) {
    missing += (missing.empty() ? "" : ", ") + TraceShown(unresolved, kShownNameLength);
  }
  if (const uint32_t unbound = UnboundInstances(vmdb); unbound != 0) {
    missing += (missing.empty() ? "" : ", ") + std::to_string(unbound) +
               (unbound == 1 ? " block instance" : " block instances") + " without a class or instance data";
  }
  TracePrint("%s: the application does not run (unresolved names 0x%04X): %s\n", StartOf(start, name).c_str(),
             kStatusUnresolved, missing.empty() ? "none listed" : missing.c_str());
  TraceMissingPlugins(vmdb);
  return true;
}

}  // namespace velmora
