#pragma once
// The supervisor's calls into the hot-standby redundancy layer. The product
// runs in standard mode: no layer is installed, so every call below is
// skipped and the supervisor behaves as if the layer did not exist (no thread,
// no port, no serial alive link). The layer in runtime/redundancy installs
// itself only when a test switches it on, before the runtime main thread
// starts; it stays installed until the process ends.
#include <cstdint>

namespace velmora {

struct BlockManager;
struct CommServer;
class ReadyWait;
struct Vmdb;

struct RedundancyLayer {
  void (*open)();                               // RuntimeInit: alive link, server, follower
  void (*start)();                              // StartAfterInit: the unit starts passive
  void (*main_turn)();                          // each turn of the runtime main thread
  bool (*sending_code)();                       // a code transfer to the partner runs
  void (*code_changed)();                       // a download or hot restart changed the code
  void (*code_snapshot)(BlockManager* blocks);  // the code block is (re)loaded or changed
  void (*code_released)();                      // before the code block is released
  void (*app_running)(bool running);            // the cycle thread starts or the application stops
  void (*cycle_thread_start)(Vmdb* vmdb);       // first thing of the cycle thread
  // Each cycle, right after VmdbLock is taken: false holds the cycle (no
  // I/O, no programs) until the layer lets it go.
  bool (*cycle_start)(Vmdb* vmdb);
  void (*cycle_end)();                          // each cycle, after the programs ran
  void (*close_alive)();                        // RuntimeExit, first step
  void (*close)();                              // RuntimeExit, after the application stopped
  // The unit is passive (or handing its application over): it then starts,
  // stops, downloads and changes no application. Changed only on the
  // life-cycle owner, by the layer's own requests.
  bool (*standby_running)();
  bool (*following)();                          // the passive unit follows a partner
  bool (*switch_to_passive)();                  // the operator's switch, with the partner checked: asks the main thread
  bool (*partner_connected)();
  bool (*alive_link_up)();
  // A workbench request of a kind the supervisor does not serve: true when
  // the layer answered it (the redundancy query), or holds it to answer it
  // later (CommServerHoldRequest).
  bool (*workbench_request)(CommServer* server, int kind, int slot);
  // While the passive unit follows its partner, the layer's gateway serves
  // the workbench in place of the supervisor, one pass at a time (true when
  // it served a request); `ready` is the turn's wait, as the supervisor's
  // own pass takes it.
  bool (*gateway_serves)();
  bool (*gateway_pass)(CommServer* server, const ReadyWait* ready);
};

void InstallRedundancyLayer(const RedundancyLayer* layer);
// Null in standard mode.
const RedundancyLayer* Redundancy();

// True while a redundant unit is passive (never in standard mode). Asked on
// the life-cycle owner, it holds for the whole operation: the unit leaves the
// passive state only in a request the owner runs.
bool UnitIsPassive();
// Why a passive unit refuses a start, a download or an online change.
constexpr const char* kPassiveUnitRefusal = "this unit is passive: the active unit runs the application";

// The operator's redundancy page (asked only in a redundant runtime mode).
bool SwitchToPassiveOnRequest();
bool IsPartnerConnected();
bool IsAliveLinkUp();

}  // namespace velmora
