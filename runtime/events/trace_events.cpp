/*
 * Routes each runtime trace text to the output found at attach time and, while a server is
 * attached, to that server as an event. Attaching swaps TraceToEvents in as the trace output, and
 * detaching puts the remembered output back.
 */
#include "events/trace_events.h"

#include <atomic>

#include "events/event_server.h"
#include "foundation/trace_print.h"
#include "sync/annotated_mutex.h"

namespace velmora {
namespace {

Mutex sink_lock;
EventServer* sink_server TSA_GUARDED_BY(sink_lock) = nullptr;
bool attached TSA_GUARDED_BY(sink_lock) = false;
std::atomic<TraceOutput> copy_output{nullptr};

void TraceToEvents(const char* text) {
  if (const TraceOutput copy = copy_output.load(std::memory_order_acquire)) copy(text);
  MutexLock lock(sink_lock);
  if (sink_server != nullptr) PostTraceEvent(sink_server, text);
}

}  // namespace

void AttachTraceEvents(EventServer* server) {
  MutexLock lock(sink_lock);
  // A second attach only changes the server: GetTraceOutput would now return TraceToEvents, which
  // would then copy to itself without end.
  if (!attached) {
    copy_output.store(GetTraceOutput(), std::memory_order_release);
    SetTraceOutput(&TraceToEvents);
    attached = true;
  }
  sink_server = server;
}

void DetachTraceEvents() {
  MutexLock lock(sink_lock);
  sink_server = nullptr;
  if (!attached) return;
  SetTraceOutput(copy_output.load(std::memory_order_acquire));
  attached = false;
}

}  // namespace velmora
