#pragma once
// The forms of the event server's operations for a caller that already holds
// the server's lock: the variable-event scan posts many values in one go and
// takes the lock once for the whole scan.
#include <mutex>

#include "events/event_server.h"

namespace velmora {

// Null server: an empty lock.
std::unique_lock<std::mutex> LockEventServer(EventServer* server);

int PostEventToClientLocked(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length,
                            const uint8_t* data, int k, uint8_t* absent, uint32_t date, uint32_t time);
void ClientsWantingStatusBitsLocked(EventServer* server, uint8_t wants[kEventClientCount]);
int TakeMaskChangedLocked(EventServer* server);

}  // namespace velmora
