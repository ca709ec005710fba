#pragma once
// Starting and stopping the application. Every operation answers a u16
// status: 0 success, else 1 or a refusal code. Each runs on the life-cycle
// owner (lifecycle_owner.h): the calls below post it and wait for its answer
// (at most its bound; on the owner itself they run at once), and the ...Work
// forms give the request for a caller that must not wait (the runtime main
// thread). A refusal is traced with its reason.
#include <cstdint>
#include <string>

#include "blocks/serial_port_table.h"  // every stop closes the serial ports of the blocks
#include "supervisor/lifecycle_owner.h"
#include "supervisor/runtime_state.h"

namespace velmora {

struct Vmdb;
struct EventServer;
struct BlockManager;

struct StartOptions {
  uint8_t start_mode;  // non-zero: load the retained values
  uint8_t paused;      // non-zero: programs start paused
  const char* name;    // text of the started event
};

uint16_t ColdStart(const StartOptions& request);
LifeCycleWork ColdStartWork(const StartOptions& request);
uint16_t ColdStartStored();
// A start of the owner's named `start` in its traces ("Cold start"), run by
// `now` with a copy of the request.
LifeCycleWork StartWork(const char* start, const StartOptions& request, uint16_t (*now)(const StartOptions& request));
// A passive unit's takeover: the data and code blocks its follower prepared in
// the supervisor's block manager become the running application and the cycle
// thread starts. When one of them is missing, both are released and nothing
// runs (1). Waits its turn whatever runs; nothing begins once the runtime is
// ending.
uint16_t TakeOverApplication();
// Stops and releases the application whatever happens; 1 also when "j8.hot"
// or the written-back "j8.cod" could not be saved (the stop still happened).
// With StopWait::kOrGiveUp (a stop the operator asked for) the answer comes
// within kStopGiveUpMs of the request whatever step holds the stop: 1 and
// nothing more changes when the cycle does not come back in that time
// (stop_wait.h), the application staying loaded for a later stop; 1 when a
// later step holds the stop, which then ends by itself; 1 at once while
// another stop is pending or the cycle of one that gave up is still out.
// With kUntilEnded (terminate, tests) it waits its turn behind a pending stop
// and then for whatever the stop waits on.
uint16_t StopApplication(StopWait wait = StopWait::kUntilEnded);
// The operator's stop (kOrGiveUp) as a request.
LifeCycleWork StopWork();

// Loads and locks "j8.cod"; on failure `why`, when given, says what was wrong
// with the file.
bool ReloadCodeBlock(std::string* why = nullptr);
void ReleaseCodeBlock();
void ReleaseDataBlock();

uint16_t StartColdApplication(const uint8_t* code, uint32_t code_size, Vmdb* vmdb, EventServer* event_server,
                              const StartOptions& request);
void StopApplicationServices(Vmdb* vmdb, EventServer* event_server, const char* app_name);
void ShutdownApplication(Vmdb* vmdb);
// An application that got as far as running (a start whose cycle thread did
// not start, an online change that failed after the swap) ends as a stop
// ends it: its services, end list, blocks, library hooks, retained values and
// drivers. Nothing is saved to "j8.hot"; the caller releases the blocks.
void EndFailedApplication(Vmdb* vmdb);
// An application built whose first cycle never came (the runtime is to end
// before it): its services and what its build opened close as a stop closes
// them, but nothing of it runs (no end program, no I/O exchange) and nothing
// of it is stored. The caller releases the blocks.
void EndUnrunApplication(Vmdb* vmdb);
void SetProgramsPaused(Vmdb* vmdb, bool paused);

// Binds FirstCycle and WarmStart of "FB\Fb_Hold.dll"; missing library or
// exports leave the hooks null.
void LoadRetainHooks();

BlockManager& SupervisorBlocks();

}  // namespace velmora
