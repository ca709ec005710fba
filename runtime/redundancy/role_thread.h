#pragma once
// The layer's role thread: the one owner of the unit's role machine
// (role_machine.h). Every 10 ms it takes what the other threads saw (the
// role feed, role_feed.h) into the machine, lets it decide, and carries the
// decisions out: the follower's LAN and its copy, the server's role and
// hold-off, the serial link's sending, asking the partner's server, and
// every change to the application as a request to the life-cycle owner
// (lifecycle_owner.h: the takeover, the resume, the cold start as the active
// unit, the hand-over and the yield, the give-up of a kept application).
// It posts those and looks for their answers each turn; it never waits on
// the owner, the follower or a socket, so its own turns stay regular and a
// gap between them is the unit's own pause.
//
// Ownership: the prepared copy is the follower's while it runs and moves,
// whole, into the takeover's request; the kept application is this thread's
// between requests and moves into the resume's or the give-up's. Nothing
// else holds either.
//
// Lock order: it holds no lock of its own across a turn; it takes the feed's
// lock (innermost) to take the observations, and the server's locks through
// the server's calls.
#include <cstdint>

namespace velmora {

struct EventServer;
struct RedundancyClient;
struct RedundancyServer;

// Starts the thread; the unit is passive and follows.
void StartRoleThread(uint32_t runtime_mode, RedundancyServer* server, RedundancyClient* client,
                     EventServer* event_server);
// The end: the machine ends, the follower stops, a request under way is
// waited for, a kept application and a copy go. Then the thread has ended.
void StopRoleThread();

// A switch to passive asked of this unit (the query, the block, the operator):
// the role machine takes or refuses it. Its outcome, for an asker that waits
// for it without waiting (the query's held reply): kPending until decided.
enum class SwitchOutcome : uint8_t { kNone, kPending, kTaken, kRefused };
void AskSwitchToPassive();
// The outcome of the last switch asked for; once it is taken or refused, it
// is told once (kNone afterwards).
SwitchOutcome TakeSwitchOutcome();

}  // namespace velmora
