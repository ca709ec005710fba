#pragma once
// The workbench requests the life-cycle owner answers (downloads, starts,
// stops, online change): the runtime main thread posts each one and holds its
// connection's request, goes on serving every other connection, Modbus,
// discovery and the event server, and sends the status once the answer has
// come (at the latest when its bound has passed). The runtime main thread's
// own; one request per connection at most, as a connection sends its next
// request only once it has its answer.
#include <memory>

#include "supervisor/lifecycle_owner.h"
#include "workbench/comm_server.h"

namespace velmora {

class PendingReplies {
 public:
  // Holds the slot's request and posts `work` for it.
  void Post(CommServer* server, int slot, LifeCycleWork work);
  // Sends every answer that has come and releases its request; forgets the
  // requests whose connection went (their work still runs in its turn).
  void Answer(CommServer* server);
  // The end: nothing more is answered (the work still runs in its turn).
  void Clear();

 private:
  std::unique_ptr<LifeCycleCall> calls_[kCommSlotCount];
};

}  // namespace velmora
