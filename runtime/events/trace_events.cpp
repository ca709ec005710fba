#include "events/trace_events.h"

#include <atomic>
#include <mutex>

#include "events/event_server.h"
#include "foundation/trace_print.h"

namespace velmora {
namespace {

std::mutex sink_lock;
EventServer* sink_server = nullptr;  // guarded by sink_lock
bool attached = false;               // guarded by sink_lock
std::atomic<TraceOutput> copy_output{nullptr};

void TraceToEvents(const char* text) {
  if (const TraceOutput copy = copy_output.load(std::memory_order_acquire)) copy(text);
  std::lock_guard<std::mutex> lock(sink_lock);
  if (sink_server != nullptr) PostTraceEvent(sink_server, text);
}

}  // namespace

void AttachTraceEvents(EventServer* server) {
  std::lock_guard<std::mutex> lock(sink_lock);
  if (!attached) {
    copy_output.store(GetTraceOutput(), std::memory_order_release);
    SetTraceOutput(&TraceToEvents);
    attached = true;
  }
  sink_server = server;
}

void DetachTraceEvents() {
  std::lock_guard<std::mutex> lock(sink_lock);
  sink_server = nullptr;
  if (!attached) return;
  SetTraceOutput(copy_output.load(std::memory_order_acquire));
  attached = false;
}

}  // namespace velmora
