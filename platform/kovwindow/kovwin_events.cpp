// Named auto-reset events of the simulated platform.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kovwin_state.h"

namespace kovwin {
namespace {

struct Event {
  std::string name;
  bool signalled = false;
  uint32_t handles = 0;
  std::condition_variable changed;
};

// Guards every event; taken after the platform's lock when both are held.
std::mutex& EventLock() {
  static std::mutex lock;
  return lock;
}

// by_name has one entry per living event and by_handle one per open handle; both share ownership
// of the event.
struct Events {
  std::map<std::string, std::shared_ptr<Event>> by_name;
  std::map<EventHandle, std::shared_ptr<Event>> by_handle;
  // Starts at 1 because 0 is kNoEvent.
  EventHandle next = 1;
};
Events& Table() {
  static auto* events = new Events;
  return *events;
}

}  // namespace

EventHandle EventCreate(const char* name) {
  if (name == nullptr) return kNoEvent;
  std::lock_guard guard(EventLock());
  Events& t = Table();
  // Indexing inserts a null pointer for a new name, which the test below turns into a fresh event.
  std::shared_ptr<Event>& event = t.by_name[name];
  if (!event) {
    event = std::make_shared<Event>();
    event->name = name;
  }
  ++event->handles;
  const EventHandle handle = t.next++;
  t.by_handle[handle] = event;
  return handle;
}

bool EventSet(EventHandle handle) {
  std::lock_guard guard(EventLock());
  const auto it = Table().by_handle.find(handle);
  if (it == Table().by_handle.end()) return false;
  // A flag, not a count: two sets before a wait release one waiter.
  it->second->signalled = true;
  it->second->changed.notify_one();
  return true;
}

bool EventWait(EventHandle handle) {
  std::unique_lock guard(EventLock());
  const auto it = Table().by_handle.find(handle);
  if (it == Table().by_handle.end()) return false;
  // Own reference: the condition variable must outlive the wait even if another thread closes the
  // last handle meanwhile.
  const std::shared_ptr<Event> event = it->second;
  // The predicate returns at once for an event already set and absorbs spurious wake-ups.
  event->changed.wait(guard, [&] { return event->signalled; });
  event->signalled = false;
  return true;
}

void EventClose(EventHandle handle) {
  std::lock_guard guard(EventLock());
  Events& t = Table();
  const auto it = t.by_handle.find(handle);
  if (it == t.by_handle.end()) return;
  const std::shared_ptr<Event> event = it->second;
  t.by_handle.erase(it);
  // The local pointer keeps the name alive while it serves as the key to erase.
  if (--event->handles == 0) t.by_name.erase(event->name);
}

}  // namespace kovwin

namespace kovwin::detail {

bool SetEventByName(const char* name) {
  std::lock_guard guard(EventLock());
  const auto it = Table().by_name.find(name);
  // Never creates the event, so an interrupt nobody listens for is reported as false.
  if (it == Table().by_name.end()) return false;
  it->second->signalled = true;
  it->second->changed.notify_one();
  return true;
}

}  // namespace kovwin::detail
