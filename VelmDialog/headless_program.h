#pragma once
// The runtime without a window: its state on standard error, and its end on
// SIGINT, SIGTERM, SIGHUP or the terminate message, in order.
#include <signal.h>

namespace velmora {

// Runs the runtime until one of `signals` (TerminateSignals, blocked in
// every thread) ends it; the exit code.
int RunHeadless(const sigset_t& signals);

}  // namespace velmora
