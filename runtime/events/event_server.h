#pragma once
// The event server: streams system events, trace texts and variable values to
// up to eight TCP clients. It has no thread: its owner polls it (the runtime
// main thread while no application runs, the cycle thread after each cycle)
// and any thread posts to it.
//
// One memory block that the caller provides (EventServerSize bytes) holds a
// header and eight client records, each followed by its four queue buffers.
// Queued events wait as items (class, code, length, client id, date, time,
// data) back to back, oldest first; a client receives them in frames and
// acknowledges each frame with its next request, which also carries its class
// mask. Nothing is allocated after the block but the few lines of the
// trace of places given up to newcomers, which its close gives back.
//
// Places: eight clients at most. A client that requests each frame is bounded
// by the request time-out; a streaming client is timed out only once its
// socket stops taking its frames, and that comes when the buffers on both
// sides of the connection are full (hours of hello frames): before, a peer
// that does not read cannot be told from one that does. So it yields, and
// places are shared by peer address: when all eight are taken, a new
// connection whose address holds fewer places than another takes the least
// recently active place of the address holding the most, whatever that
// client does, so that one address cannot keep another out by requesting
// every frame or by connecting again and again; one from an address among
// those holding the most takes the place of a streaming client of its own
// address the server has heard nothing from for at least kQuietPlaceMs (no
// byte since it connected or since its last one). The rule and its ties:
// event_places.h. Without such a place the new connection is closed at once.
// A place given up is traced (after the lock is released) with the port, the
// peer and why, once a minute for each pair of addresses: the newcomer's and
// the one that gave way, whichever of the two gave way, so that two addresses
// that take each other's places in a loop cannot flood the traces; a quiet
// place given to a newcomer of its own address is of that address paired
// with itself, so that one address taking its own places cannot either.
//
// Lock: the header's lock serialises every post and poll, so the cycle
// thread, the main thread and driver threads that trace may use the server at
// once. It is the innermost lock of the runtime: it may be taken while
// VmdbLock or the trace sink's lock is held, and nothing else is taken (no
// trace is written) while it is held. The header's fields it guards carry
// TSA_GUARDED_BY; the client records behind the header are reached through
// the header's lock too.
#include <cstdint>

#include "foundation/refusal_trace.h"
#include "foundation/sockets.h"
#include "services/network_services.h"
#include "sync/annotated_mutex.h"

namespace velmora {

constexpr int kEventClientCount = 8;
constexpr int kEventQueueCount = 4;
constexpr int kEventHookSlots = 8;
constexpr uint32_t kEventFrameBufferSize = 1024;
constexpr uint32_t kEventItemHeaderSize = 12;
constexpr uint32_t kEventMaxData = 255;
// A request whose length field declares more than this does not fit the
// frame buffer behind its 4-byte header.
constexpr uint16_t kEventMaxRequestLength = kEventFrameBufferSize - 4;
// A streaming client silent this long gives its place to a new connection
// of its own address when every place is taken.
constexpr uint32_t kQuietPlaceMs = 5000;

// Event classes of the catalogue.
enum EventClass : uint8_t {
  kEventSystem = 1,
  kEventReserved = 2,
  kEventValue = 4,
  kEventTrace = 8,
  kEventLongText = 132,
};

// Codes of class 1 (1 to 4: events lost in queue 0 to 3) and class 8.
enum EventCode : uint8_t {
  kCodeAppStarted = 5,
  kCodeAppStopped = 6,
  kCodeHotRestart = 7,
  kCodePublicProduced = 8,
  kCodePublicEnded = 9,
  kCodeHello = 0,
  kCodeTraceText = 1,
  kCodeSubscribedValue = 2,
  kCodePublicValue = 255,
};

// Class mask bits of a request.
enum EventMaskBit : uint16_t {
  kMaskQueue0 = 0x01,
  kMaskQueue1 = 0x02,
  kMaskQueue2 = 0x04,
  kMaskQueue3 = 0x08,
  kMaskStreaming = 0x20,
  kMaskStatusBits = 0x40,
  kMaskNoPublicValues = 0x80,
};

enum EventClientState : uint16_t {
  kClientIdle = 0,
  kClientRequestReceived = 1,
  kClientSending = 2,
  kClientAwaitingRequest = 3,
};

// Called with every event a post queues (the server's hooks) or queues for
// one client (that client's hooks). A hook runs on the posting thread while
// that thread holds the event server's lock: it must return quickly, and it
// must not post, trace or take another lock (the lock is innermost), nor call
// any function of the server, whose lock is not re-entrant.
using EventHook = void (*)(uint8_t event_class, uint8_t code, uint8_t length, const uint8_t* data);

struct EventQueue {
  uint32_t capacity;
  uint32_t key;
  uint8_t* buffer;
  uint32_t framed;    // bytes from the buffer's start in the frame being sent
  uint32_t used;
  uint16_t flags;     // bit 0: empty
  uint16_t lost;      // events refused since the last acknowledged report
  uint16_t reported;  // the lost count put into the frame being sent
};

struct EventClient {
  EventQueue queues[kEventQueueCount];
  Socket socket;  // -1 while the record is free
  uint8_t frame[kEventFrameBufferSize];  // the request being received, then the frame being sent
  uint16_t position;
  uint16_t total;
  uint32_t frame_start;  // tick at which the last frame began
  EventHook hooks[kEventHookSlots];
  uint16_t mask;
  uint16_t state;
  uint16_t id;  // 1 to 8
  uint32_t max_frame;  // from the last valid request; 0 = none given
  uint32_t heard;  // tick of the last byte the peer sent, or of the connection's start
  uint32_t peer;   // the peer's IPv4 address (network byte order), taken when it connected
};

struct EventServer {
  Mutex lock;
  uint32_t record_size;  // stride from one client record to the next, buffers included; set at open
  uint16_t port TSA_GUARDED_BY(lock);  // the port listened on (the one the system chose when 0 was asked)
  uint16_t flags TSA_GUARDED_BY(lock);  // bit 0: a client's class mask changed
  Socket listener TSA_GUARDED_BY(lock);  // -1 when closed
  EventHook hooks[kEventHookSlots] TSA_GUARDED_BY(lock);
  // Newcomers refused for want of a place: one line says so at most once a
  // minute, so that a peer that connects again and again cannot flood the
  // traces (which every event client receives); the next line counts the
  // refusals it did not name.
  bool refusal_traced TSA_GUARDED_BY(lock) = false;
  uint32_t refusal_traced_at TSA_GUARDED_BY(lock) = 0;
  uint32_t refused_untraced TSA_GUARDED_BY(lock) = 0;
  // Places given up to newcomers, by pair of addresses, on the poll's tick.
  // Its own lock: used once the server's is released.
  RefusalTrace places_given_up{"places given up"};
};

// Life cycle and polling.
uint32_t EventServerSize(const EventServerConfig* config);
int EventServerOpen(EventServer* server, const EventServerConfig* config);
void EventServerClose(EventServer* server);
void EventServerPoll(EventServer* server, uint32_t now);
// The port the server listens on; 0 when closed.
uint16_t EventServerLocalPort(EventServer* server);
// Adds the listener and every connected client to the wait; true when a
// client is connected, as its frames and time limits then need a poll on
// every turn whatever the sockets say.
bool EventServerWatch(EventServer* server, ReadyWait* wait);

// Posting. The server-wide posts return 0 when no connected client refused
// the event (a client whose mask does not ask for the class does not
// refuse), else the first refusal.
int PostEvent(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length, const uint8_t* data);
int PostTextEvent(EventServer* server, uint8_t event_class, uint8_t code, const char* text);
int PostTraceEvent(EventServer* server, const char* text);
int PostAppStartedEvent(EventServer* server, const char* text);
int PostAppStoppedEvent(EventServer* server, const char* text);
int PostHotRestartEvent(EventServer* server, const char* text);
int PostPublicVariablesProduced(EventServer* server);
// One client (k = 0 to 7) with given stamps; absent receives 1 and the result
// is 1 when record k is not connected.
int PostEventToClient(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length, const uint8_t* data,
                      int k, uint8_t* absent, uint32_t date, uint32_t time);
// Per-client forms, stamped now.
int PostClientEvent(EventServer* server, int k, uint8_t event_class, uint8_t code, uint32_t length,
                    const uint8_t* data);
int PostClientTextEvent(EventServer* server, int k, uint8_t event_class, uint8_t code, const char* text);
int PostClientTraceEvent(EventServer* server, int k, const char* text);
int PostClientAppStartedEvent(EventServer* server, int k, const char* text);
int PostClientAppStoppedEvent(EventServer* server, int k, const char* text);
int PostClientHotRestartEvent(EventServer* server, int k, const char* text);

// Queries and services of the variable events.
void ClientsWantingStatusBits(EventServer* server, uint8_t wants[kEventClientCount]);
int TakeMaskChanged(EventServer* server);
void ClearValueQueues(EventServer* server);
uint16_t EventClientMask(EventServer* server, int k);
int CountEventClients(EventServer* server);

// Hooks: 0 when registered or removed, 1 for a null argument, a full list or
// a hook that is not registered.
int AddServerHook(EventServer* server, EventHook hook);
int RemoveServerHook(EventServer* server, EventHook hook);
int AddClientHook(EventServer* server, int k, EventHook hook);
int RemoveClientHook(EventServer* server, int k, EventHook hook);

// Record k (0 to 7), for the frame builder and for tests; null outside.
EventClient* EventClientRecord(EventServer* server, int k);

}  // namespace velmora
