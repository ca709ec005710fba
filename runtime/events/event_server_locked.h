#pragma once
// The forms of the event server's operations for a caller that already holds
// the server's lock: the variable-event scan posts many values in one go and
// takes the lock once for the whole scan.
#include <mutex>

#include "events/event_server.h"

namespace velmora {

// Holds the server's lock for its scope. A null server has no lock, and the
// `...Locked` forms do nothing with one, so the lock then holds nothing.
class TSA_SCOPED_CAPABILITY EventServerLock {
 public:
  explicit EventServerLock(EventServer* server) TSA_ACQUIRE(server->lock);
  ~EventServerLock() TSA_RELEASE();
  EventServerLock(const EventServerLock&) = delete;
  EventServerLock& operator=(const EventServerLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

int PostEventToClientLocked(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length,
                            const uint8_t* data, int k, uint8_t* absent, uint32_t date, uint32_t time)
    TSA_REQUIRES(server->lock);
void ClientsWantingStatusBitsLocked(EventServer* server, uint8_t wants[kEventClientCount]) TSA_REQUIRES(server->lock);
int TakeMaskChangedLocked(EventServer* server) TSA_REQUIRES(server->lock);

}  // namespace velmora
