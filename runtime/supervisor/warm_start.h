#pragma once
// The two starts that apply code to a VMDB that already holds values:
//   warm start: "j8.cod" applied to the block saved as "j8.hot" at the last
//     stop, every value kept, then the cycle thread is started;
//   online change (hot restart): "j8.upd" checked against the running VMDB,
//     swapped in under the VMDB lock and applied to it, every value kept,
//     while the cycle thread stays alive.
// Every operation answers a u16 status: 0 success, else 1 or a refusal code
// (online_change_check.h). Both run on the life-cycle owner (lifecycle.h).
#include <cstdint>
#include <string>

#include "foundation/io_driver_table.h"
#include "supervisor/lifecycle.h"
#include "supervisor/vmdb_lock.h"

namespace velmora {

struct CodeImage;
struct EventServer;
struct Vmdb;

// Workbench request kind 7. Uses the request's paused byte and name. A
// refusal is traced with the check that refused it.
uint16_t WarmStartApp(const StartOptions& request);
LifeCycleWork WarmStartWork(const StartOptions& request);
// `refusal`, when given, receives why the code did not take the saved data.
uint16_t StartWarmApplication(const uint8_t* code, uint32_t code_size, Vmdb* vmdb, const char* retain_name,
                              EventServer* event_server, bool paused, const char* start_name, uint32_t stamp,
                              std::string* refusal = nullptr);

// Workbench request kind 8. Uses the request's name. A refused change leaves
// the running application as it was; a change that fails after the swap ends
// the application (its cycle thread included).
uint16_t HotRestart(const StartOptions& request);
LifeCycleWork HotRestartWork(const StartOptions& request);
// The caller has closed the drivers, the Modbus clients and the binding
// connections before the swap, while the old code was still attached, and
// holds the VMDB lock.
uint16_t ApplyHotRestart(const uint8_t* code, uint32_t code_size, Vmdb* vmdb, EventServer* event_server,
                         const char* start_name, uint32_t stamp) TSA_REQUIRES(vmdb_lock);

// Applies a compatible image to a VMDB keeping its values: the variables the
// new code adds get their initial values, kept block instances receive
// command 8 and new ones command 6, and the drivers are opened on the new
// code (they must be closed when this is called). `failure`, when given,
// names the driver that did not open.
uint16_t ApplyCodeKeepData(const CodeImage& image, Vmdb* vmdb, uint32_t stamp, IoOpenFailure* failure = nullptr);

}  // namespace velmora
