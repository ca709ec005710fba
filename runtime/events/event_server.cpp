#include "events/event_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "events/event_frame.h"
#include "events/event_places.h"
#include "events/event_server_locked.h"
#include "foundation/ready_wait.h"
#include "foundation/byte_order.h"
#include "foundation/date_time.h"
#include "foundation/elapsed_time.h"
#include "foundation/trace_print.h"

namespace velmora {
namespace {

constexpr uint32_t kHelloAfterMs = 2000;
constexpr uint32_t kRequestTimeoutMs = 3000;
constexpr uint16_t kListenBacklog = 8;
constexpr uint32_t kDropLimit = 1024;
// Silence is measured up to this: a stamp kept no further back never wraps
// with the day or the tick, however long a peer stays silent.
constexpr uint32_t kSilenceMeasuredMs = 3600000;

constexpr uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
constexpr uint64_t kHeaderSpan = Round8(sizeof(EventServer));
constexpr uint64_t kRecordSpan = Round8(sizeof(EventClient));

// The time since a stamp of the client. The stamp may be a tick another
// thread took a moment after `now`: that is no time at all, not almost a day.
uint32_t ElapsedSince(uint32_t stamp, uint32_t now) {
  if (now - stamp >= 0x80000000u) return 0;
  return ElapsedMsFromTo(stamp, now);
}

uint32_t FrameElapsedMs(const EventClient* client, uint32_t now) { return ElapsedSince(client->frame_start, now); }

bool Connected(const EventClient* client) { return client->socket != kNoSocket; }

// A client that gave its place to a new connection, for the trace.
struct GivenUpPlace {
  uint16_t id;
  uint32_t peer;  // IPv4 address, network byte order
  uint32_t quiet;
  bool held_up;
  // Given as its address's fair share: that address held more places than
  // the newcomer's (`held` against `newcomer_held`).
  bool fair_share;
  uint32_t newcomer;
  int held;
  int newcomer_held;
};

// Queue of an event class; -1 for a class the server does not carry.
int QueueOfClass(uint8_t event_class) {
  switch (event_class) {
    case kEventSystem: return 0;
    case kEventReserved: return 1;
    case kEventValue:
    case kEventLongText: return 2;
    case kEventTrace: return 3;
    default: return -1;
  }
}

void CallHooks(const EventHook (&hooks)[kEventHookSlots], uint8_t event_class, uint8_t code, uint8_t length,
               const uint8_t* data) {
  for (EventHook hook : hooks) {
    if (hook == nullptr) break;
    hook(event_class, code, length, data);
  }
}

int AddHook(EventHook (&hooks)[kEventHookSlots], EventHook hook) {
  if (hook == nullptr) return 1;
  for (EventHook& slot : hooks) {
    if (slot == nullptr) {
      slot = hook;
      return 0;
    }
  }
  return 1;
}

int RemoveHook(EventHook (&hooks)[kEventHookSlots], EventHook hook) {
  if (hook == nullptr) return 1;
  for (int i = 0; i < kEventHookSlots; ++i) {
    if (hooks[i] != hook) continue;
    for (int j = i; j + 1 < kEventHookSlots; ++j) hooks[j] = hooks[j + 1];
    hooks[kEventHookSlots - 1] = nullptr;
    return 0;
  }
  return 1;
}

EventClient* Record(EventServer* server, int k) {
  if (server == nullptr || k < 0 || k >= kEventClientCount) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(server) + kHeaderSpan;
  return reinterpret_cast<EventClient*>(base + uint64_t{server->record_size} * static_cast<uint64_t>(k));
}

void Stamp(uint32_t* date, uint32_t* time) {
  uint8_t flag = 0;
  CurrentDateTime(1, date, time, &flag);
}

// ---- One client's queues ---------------------------------------------------

void EventClientInit(EventClient* client, const EventServerConfig& config, int k) {
  ::new (static_cast<void*>(client)) EventClient();
  client->socket = kNoSocket;
  client->id = static_cast<uint16_t>(k + 1);
  uint8_t* buffer = reinterpret_cast<uint8_t*>(client) + kRecordSpan;
  for (int q = 0; q < kEventQueueCount; ++q) {
    EventQueue& queue = client->queues[q];
    queue.capacity = config.queue_sizes[q];
    queue.key = config.queue_keys[q];
    queue.buffer = buffer;
    queue.flags = 1;
    buffer += Round8(config.queue_sizes[q]);
  }
}

int QueueEvent(EventClient* client, uint8_t event_class, uint8_t code, uint32_t length, const uint8_t* data,
               uint32_t date, uint32_t time) {
  if (data == nullptr) length = 0;
  if (length > kEventMaxData) return 1;
  CallHooks(client->hooks, event_class, code, static_cast<uint8_t>(length), data);
  if ((client->mask & event_class) == 0) return 0;
  if (code == kCodePublicValue && (client->mask & kMaskNoPublicValues)) return 0;
  const int k = QueueOfClass(event_class);
  if (k < 0) return 1;
  EventQueue& queue = client->queues[k];
  if (uint64_t{queue.used} + length + kEventItemHeaderSize > queue.capacity) {
    if (queue.lost < UINT16_MAX) ++queue.lost;
    return 1;
  }
  uint8_t* item = queue.buffer + queue.used;
  item[0] = event_class;
  item[1] = code;
  item[2] = static_cast<uint8_t>(length);
  item[3] = static_cast<uint8_t>(client->id);
  StoreU32(item + 4, date);
  StoreU32(item + 8, time);
  if (length != 0) std::memcpy(item + kEventItemHeaderSize, data, length);
  queue.used += kEventItemHeaderSize + length;
  queue.flags &= static_cast<uint16_t>(~1u);
  return 0;
}

void EventClientAcknowledge(EventClient* client) {
  for (EventQueue& queue : client->queues) {
    if (queue.framed != 0) {
      std::memmove(queue.buffer, queue.buffer + queue.framed, queue.used - queue.framed);
      queue.used -= queue.framed;
      if (queue.used == 0) queue.flags |= 1;
      queue.framed = 0;
    }
    queue.lost = static_cast<uint16_t>(queue.lost - (queue.reported < queue.lost ? queue.reported : queue.lost));
    queue.reported = 0;
  }
}

void EventClientRewind(EventClient* client) {
  for (EventQueue& queue : client->queues) {
    queue.framed = 0;
    queue.reported = 0;
  }
}

// ---- One client's connection -------------------------------------------------

// The queues stay: what the connection did not acknowledge goes to the next
// connection of this record first.
void CloseConnection(EventClient* client) {
  SocketClose(client->socket);
  client->socket = kNoSocket;
  EventClientRewind(client);
  client->mask = 0;
  client->state = kClientIdle;
  client->position = 0;
  client->total = 0;
  client->max_frame = 0;
}

// Discards what the client sent meanwhile; false when the connection broke.
bool DropReceived(EventClient* client, uint32_t now) {
  uint8_t scratch[kDropLimit];
  uint32_t dropped = 0;
  while (dropped < kDropLimit) {
    uint8_t broken = 0;
    const uint16_t n = TcpReceive(client->socket, static_cast<uint16_t>(kDropLimit - dropped), scratch, &broken);
    if (broken) return false;
    if (n == 0) break;
    dropped += n;
    client->heard = now;
  }
  return true;
}

void EventClientSend(EventClient* client, uint32_t now) {
  if (!DropReceived(client, now)) return CloseConnection(client);
  uint8_t broken = 0;
  const uint16_t sent = TcpSend(client->socket, static_cast<uint16_t>(client->total - client->position),
                                client->frame + client->position, &broken);
  if (broken) return CloseConnection(client);
  client->position = static_cast<uint16_t>(client->position + sent);
  if (client->position < client->total) return;
  client->position = 0;
  client->total = 0;
  if (client->mask & kMaskStreaming) {
    EventClientAcknowledge(client);
    client->state = kClientRequestReceived;
  } else {
    client->state = kClientAwaitingRequest;
  }
}

// At most the rest of one request: its head, then the bytes it declares.
void EventClientReceive(EventClient* client, uint32_t now) {
  for (int round = 0; round < 2; ++round) {
    const uint16_t wanted = EventRequestWanted(client);
    uint8_t broken = 0;
    const uint16_t n = TcpReceive(client->socket, wanted, client->frame + client->position, &broken);
    if (broken) return CloseConnection(client);
    if (n != 0) client->heard = now;
    switch (CollectRequestBytes(client, n)) {
      case RequestProgress::kComplete:
        client->state = kClientRequestReceived;
        return;
      case RequestProgress::kBadTag:
        // Judged invalid: the frame is repeated.
        if (!DropReceived(client, now)) return CloseConnection(client);
        client->state = kClientRequestReceived;
        return;
      case RequestProgress::kTooLong:
        return CloseConnection(client);
      case RequestProgress::kMore:
        if (n < wanted) return;
        break;
    }
  }
}

void SendHello(EventClient* client, uint32_t now) {
  client->frame_start = now;
  client->state = kClientSending;
  BuildHelloFrame(client);
  EventClientRewind(client);
  EventClientSend(client, now);
}

void EventClientStep(EventClient* client, uint32_t now) {
  const uint32_t elapsed = FrameElapsedMs(client, now);
  switch (client->state) {
    case kClientIdle:
      if (Connected(client)) SendHello(client, now);
      return;
    case kClientSending:
      // A peer that stopped reading would hold its record for ever.
      if (elapsed > kRequestTimeoutMs) return CloseConnection(client);
      EventClientSend(client, now);
      return;
    case kClientAwaitingRequest:
      if (elapsed > kRequestTimeoutMs) return CloseConnection(client);
      EventClientReceive(client, now);
      if (client->state != kClientRequestReceived) return;
      if (ParseEventRequest(client)) {
        EventClientAcknowledge(client);
      } else {
        EventClientRewind(client);
      }
      [[fallthrough]];
    case kClientRequestReceived:
      if (BuildEventFrame(client)) {
        client->frame_start = now;
        client->state = kClientSending;
        EventClientSend(client, now);
      } else if (elapsed > kHelloAfterMs) {
        SendHello(client, now);
      }
      return;
    default:
      CloseConnection(client);
      return;
  }
}

// ---- Places ----------------------------------------------------------------------

void TakeConnection(EventClient* client, Socket socket, int k, uint32_t now) {
  client->socket = socket;
  client->peer = SocketPeerAddress(socket);
  client->id = static_cast<uint16_t>(k + 1);
  client->state = kClientIdle;
  client->heard = now;
  EventClientStep(client, now);
}

void KeepHeardInRange(EventClient* client, uint32_t now) {
  if (ElapsedSince(client->heard, now) > kSilenceMeasuredMs) client->heard = now - kSilenceMeasuredMs;
}

// What the rule of the places needs to know of record k.
PlaceHolder HolderOf(const EventClient* client, uint32_t now) {
  return PlaceHolder{Connected(client), client->peer, (client->mask & kMaskStreaming) != 0,
                     client->state == kClientSending, ElapsedSince(client->heard, now)};
}

int FreePlace(EventServer* server) TSA_REQUIRES(server->lock) {
  for (int k = 0; k < kEventClientCount; ++k) {
    if (!Connected(Record(server, k))) return k;
  }
  return -1;
}

// The place for a connection from `newcomer` (its peer address) that found
// none free: the one the rule of places (event_places.h) picks, whose client
// is closed and written to `given_up`; -1 when none gives way.
int PlaceForPending(EventServer* server, uint32_t newcomer, uint32_t now, GivenUpPlace* given_up, int* count)
    TSA_REQUIRES(server->lock) {
  const int free = FreePlace(server);
  if (free >= 0) return free;
  PlaceHolder holders[kEventClientCount];
  for (int k = 0; k < kEventClientCount; ++k) holders[k] = HolderOf(Record(server, k), now);
  const int k = PlaceGivingWay(holders, newcomer);
  if (k < 0) return -1;
  EventClient* client = Record(server, k);
  const int held = PlacesHeldBy(holders, client->peer);
  const int newcomer_held = PlacesHeldBy(holders, newcomer);
  given_up[(*count)++] = GivenUpPlace{client->id, client->peer, holders[k].quiet_ms, holders[k].held_up,
                                      held > newcomer_held, newcomer, held, newcomer_held};
  CloseConnection(client);
  // Its mask went to 0, as with any closed connection.
  server->flags |= 1;
  return k;
}

// A newcomer that found no place, for the line that says so.
struct RefusedNewcomer {
  bool due = false;  // a line is to be printed
  uint32_t peer = 0;
  uint32_t untraced = 0;  // refusals since the last line that it did not name
};

constexpr uint32_t kRefusalTraceIntervalMs = 60000;

void CountRefusalLocked(EventServer* server, uint32_t peer, uint32_t now, RefusedNewcomer* refused)
    TSA_REQUIRES(server->lock) {
  if (server->refusal_traced && ElapsedMsFromTo(server->refusal_traced_at, now) < kRefusalTraceIntervalMs) {
    ++server->refused_untraced;
    return;
  }
  *refused = RefusedNewcomer{true, peer, server->refused_untraced};
  server->refusal_traced = true;
  server->refusal_traced_at = now;
  server->refused_untraced = 0;
}

// Returns the number of places given up, written to `given_up`.
//
// Every connection a poll takes is accepted before any client is stepped (as
// many as there are free places, and one more), and taken once every client
// has been: what a client sent before another connection was made is then
// read before that connection is greeted. A tool may thus take the hello of a
// second connection as the sign that its request on the first was read
// (workbench_request subscribes so). Accepted while the clients were being
// stepped, a connection made just after the first's hello was greeted before
// the next poll read the first's request.
int PollLocked(EventServer* server, uint32_t now, GivenUpPlace* given_up, RefusedNewcomer* refused)
    TSA_REQUIRES(server->lock) {
  int free_places = 0;
  for (int k = 0; k < kEventClientCount; ++k) {
    if (!Connected(Record(server, k))) ++free_places;
  }
  Socket arrived[kEventClientCount + 1];
  int arrivals = 0;
  while (arrivals <= free_places) {
    const Socket pending = TcpAccept(server->listener);
    if (pending == kNoSocket) break;
    arrived[arrivals++] = pending;
  }
  for (int k = 0; k < kEventClientCount; ++k) {
    EventClient* client = Record(server, k);
    if (!Connected(client)) continue;
    const uint16_t before = client->mask;
    KeepHeardInRange(client, now);
    EventClientStep(client, now);
    const uint16_t after = client->mask;
    if ((after & ~before) != 0 || (before != 0 && after == 0)) server->flags |= 1;
  }
  // Free places (those the steps freed too), then those the rule of places
  // gives; a newcomer left without one is closed at once.
  int count = 0;
  for (int i = 0; i < arrivals; ++i) {
    const int k = count < kEventClientCount
                      ? PlaceForPending(server, SocketPeerAddress(arrived[i]), now, given_up, &count)
                      : -1;
    if (k < 0) {
      CountRefusalLocked(server, SocketPeerAddress(arrived[i]), now, refused);
      SocketClose(arrived[i]);
      continue;
    }
    TakeConnection(Record(server, k), arrived[i], k, now);
  }
  return count;
}

void TraceRefusedNewcomer(uint16_t port, const RefusedNewcomer& refused) {
  const auto* a = reinterpret_cast<const uint8_t*>(&refused.peer);
  char more[64] = "";
  if (refused.untraced != 0) {
    std::snprintf(more, sizeof more, " (%u more refused since the last such line)", refused.untraced);
  }
  TracePrint("Event server on port %u: a new client (peer %u.%u.%u.%u) refused: all %d places are taken and "
             "none gives way%s\n",
             port, a[0], a[1], a[2], a[3], kEventClientCount, more);
}

// Whichever of the two gave way: two addresses that take each other's
// places are one pair.
std::string PairOfAddresses(uint32_t a, uint32_t b) {
  return std::to_string(std::min(a, b)) + ' ' + std::to_string(std::max(a, b));
}

// One line a minute for each pair of addresses. A place given to a newcomer
// of its own address (a quiet streaming one, event_places.h) is of the pair
// that address makes with itself: one address that takes its own silent
// places again and again writes one line a minute, and holds up no other
// address's lines.
void TraceGivenUpPlace(EventServer* server, uint16_t port, const GivenUpPlace& place, uint32_t now) {
  const auto* a = reinterpret_cast<const uint8_t*>(&place.peer);
  char line[kTraceBufferSize];
  if (place.fair_share) {
    const auto* n = reinterpret_cast<const uint8_t*>(&place.newcomer);
    std::snprintf(line, sizeof line,
                  "Event client %u on port %u (peer %u.%u.%u.%u) closed for a new client (peer %u.%u.%u.%u): its "
                  "address holds %d places, the new client's %d, and of those it was heard from least lately (%u "
                  "ms ago)",
                  place.id, port, a[0], a[1], a[2], a[3], n[0], n[1], n[2], n[3], place.held, place.newcomer_held,
                  place.quiet);
  } else {
    std::snprintf(line, sizeof line,
                  "Event client %u on port %u (peer %u.%u.%u.%u) closed: streaming, silent for %u ms%s, while a new "
                  "client needed its place",
                  place.id, port, a[0], a[1], a[2], a[3], place.quiet,
                  place.held_up ? " and not taking its frames" : "");
  }
  server->places_given_up.trace(PairOfAddresses(place.peer, place.newcomer), line, now);
}

int PostEventLocked(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length, const uint8_t* data)
    TSA_REQUIRES(server->lock) {
  if (data == nullptr) length = 0;
  CallHooks(server->hooks, event_class, code, static_cast<uint8_t>(length > kEventMaxData ? kEventMaxData : length),
            data);
  uint32_t date = 0, time = 0;
  Stamp(&date, &time);
  int result = 0;
  for (int k = 0; k < kEventClientCount; ++k) {
    EventClient* client = Record(server, k);
    if (!Connected(client)) continue;
    const int r = QueueEvent(client, event_class, code, length, data, date, time);
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

uint32_t TextLength(const char* text) { return text != nullptr ? static_cast<uint32_t>(strnlen(text, kEventMaxData)) : 0; }

}  // namespace

// ---- Life cycle ----------------------------------------------------------------

uint32_t EventServerSize(const EventServerConfig* config) {
  if (config == nullptr) return 0;
  uint64_t record = kRecordSpan;
  for (uint32_t size : config->queue_sizes) record += Round8(size);
  const uint64_t total = kHeaderSpan + kEventClientCount * record;
  return total <= UINT32_MAX ? static_cast<uint32_t>(total) : 0;
}

int EventServerOpen(EventServer* server, const EventServerConfig* config) {
  if (server == nullptr || config == nullptr || EventServerSize(config) == 0) return 1;
  ::new (static_cast<void*>(server)) EventServer();
  MutexLock lock(server->lock);
  server->listener = kNoSocket;
  uint64_t record = kRecordSpan;
  for (uint32_t size : config->queue_sizes) record += Round8(size);
  server->record_size = static_cast<uint32_t>(record);
  if (TcpListen(config->port, kListenBacklog, &server->listener) != 0) return 1;
  server->port = SocketLocalPort(server->listener);
  for (int k = 0; k < kEventClientCount; ++k) EventClientInit(Record(server, k), *config, k);
  return 0;
}

void EventServerClose(EventServer* server) {
  if (server == nullptr) return;
  MutexLock lock(server->lock);
  if (server->listener == kNoSocket) return;
  for (int k = 0; k < kEventClientCount; ++k) {
    EventClient* client = Record(server, k);
    if (Connected(client)) SocketClose(client->socket);
    client->socket = kNoSocket;
  }
  SocketClose(server->listener);
  server->listener = kNoSocket;
  server->flags = 0;
  // The caller frees the block without a destructor: the trace's lines go
  // back now, and the next open makes it anew.
  std::destroy_at(&server->places_given_up);
}

uint16_t EventServerLocalPort(EventServer* server) {
  if (server == nullptr) return 0;
  MutexLock lock(server->lock);
  return server->listener != kNoSocket ? server->port : 0;
}

bool EventServerWatch(EventServer* server, ReadyWait* wait) {
  if (server == nullptr) return false;
  MutexLock lock(server->lock);
  if (server->listener == kNoSocket) return false;
  wait->AddSocket(server->listener, false);
  bool connected = false;
  for (int k = 0; k < kEventClientCount; ++k) {
    const EventClient* client = Record(server, k);
    if (!Connected(client)) continue;
    wait->AddSocket(client->socket, client->state == kClientSending);
    connected = true;
  }
  return connected;
}

void EventServerPoll(EventServer* server, uint32_t now) {
  if (server == nullptr) return;
  GivenUpPlace given_up[kEventClientCount];
  RefusedNewcomer refused;
  int count = 0;
  uint16_t port = 0;
  {
    MutexLock lock(server->lock);
    if (server->listener == kNoSocket) return;
    port = server->port;
    count = PollLocked(server, now, given_up, &refused);
  }
  // Traced only now: a trace is posted to this server, whose lock is not re-entrant.
  for (int i = 0; i < count; ++i) TraceGivenUpPlace(server, port, given_up[i], now);
  if (refused.due) TraceRefusedNewcomer(port, refused);
}

// ---- Posting -------------------------------------------------------------------

int PostEvent(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length, const uint8_t* data) {
  if (server == nullptr) return 1;
  MutexLock lock(server->lock);
  if (server->listener == kNoSocket) return 1;
  return PostEventLocked(server, event_class, code, length, data);
}

int PostTextEvent(EventServer* server, uint8_t event_class, uint8_t code, const char* text) {
  return PostEvent(server, event_class, code, TextLength(text), reinterpret_cast<const uint8_t*>(text));
}

int PostTraceEvent(EventServer* server, const char* text) {
  return PostTextEvent(server, kEventTrace, kCodeTraceText, text);
}
int PostAppStartedEvent(EventServer* server, const char* text) {
  return PostTextEvent(server, kEventSystem, kCodeAppStarted, text);
}
int PostAppStoppedEvent(EventServer* server, const char* text) {
  return PostTextEvent(server, kEventSystem, kCodeAppStopped, text);
}
int PostHotRestartEvent(EventServer* server, const char* text) {
  return PostTextEvent(server, kEventSystem, kCodeHotRestart, text);
}
int PostPublicVariablesProduced(EventServer* server) {
  return PostEvent(server, kEventSystem, kCodePublicProduced, 0, nullptr);
}

// The analysis takes the constructor at its word: a null server has no lock to take.
EventServerLock::EventServerLock(EventServer* server) TSA_NO_THREAD_SAFETY_ANALYSIS {
  if (server != nullptr) lock_ = std::unique_lock<std::mutex>(server->lock.native());
}

EventServerLock::~EventServerLock() TSA_NO_THREAD_SAFETY_ANALYSIS {}

int PostEventToClientLocked(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length,
                            const uint8_t* data, int k, uint8_t* absent, uint32_t date, uint32_t time) {
  EventClient* client = Record(server, k);
  const bool present = client != nullptr && server->listener != kNoSocket && Connected(client);
  if (absent != nullptr) *absent = present ? 0 : 1;
  if (!present) return 1;
  return QueueEvent(client, event_class, code, length, data, date, time);
}

int PostEventToClient(EventServer* server, uint8_t event_class, uint8_t code, uint32_t length, const uint8_t* data,
                      int k, uint8_t* absent, uint32_t date, uint32_t time) {
  EventServerLock lock(server);
  return PostEventToClientLocked(server, event_class, code, length, data, k, absent, date, time);
}

int PostClientEvent(EventServer* server, int k, uint8_t event_class, uint8_t code, uint32_t length,
                    const uint8_t* data) {
  uint32_t date = 0, time = 0;
  Stamp(&date, &time);
  return PostEventToClient(server, event_class, code, length, data, k, nullptr, date, time);
}

int PostClientTextEvent(EventServer* server, int k, uint8_t event_class, uint8_t code, const char* text) {
  return PostClientEvent(server, k, event_class, code, TextLength(text), reinterpret_cast<const uint8_t*>(text));
}
int PostClientTraceEvent(EventServer* server, int k, const char* text) {
  return PostClientTextEvent(server, k, kEventTrace, kCodeTraceText, text);
}
int PostClientAppStartedEvent(EventServer* server, int k, const char* text) {
  return PostClientTextEvent(server, k, kEventSystem, kCodeAppStarted, text);
}
int PostClientAppStoppedEvent(EventServer* server, int k, const char* text) {
  return PostClientTextEvent(server, k, kEventSystem, kCodeAppStopped, text);
}
int PostClientHotRestartEvent(EventServer* server, int k, const char* text) {
  return PostClientTextEvent(server, k, kEventSystem, kCodeHotRestart, text);
}

// ---- Queries and services --------------------------------------------------------

void ClientsWantingStatusBitsLocked(EventServer* server, uint8_t wants[kEventClientCount]) {
  for (int k = 0; k < kEventClientCount; ++k) {
    const EventClient* client = server != nullptr ? Record(server, k) : nullptr;
    wants[k] = client != nullptr && Connected(client) && (client->mask & kMaskStatusBits) ? 1 : 0;
  }
}

void ClientsWantingStatusBits(EventServer* server, uint8_t wants[kEventClientCount]) {
  EventServerLock lock(server);
  ClientsWantingStatusBitsLocked(server, wants);
}

int TakeMaskChangedLocked(EventServer* server) {
  if (server == nullptr) return 0;
  const int changed = server->flags & 1;
  server->flags &= static_cast<uint16_t>(~1u);
  return changed;
}

int TakeMaskChanged(EventServer* server) {
  EventServerLock lock(server);
  return TakeMaskChangedLocked(server);
}

void ClearValueQueues(EventServer* server) {
  if (server == nullptr) return;
  MutexLock lock(server->lock);
  for (int k = 0; k < kEventClientCount; ++k) {
    EventQueue& queue = Record(server, k)->queues[2];
    queue.framed = 0;
    queue.used = 0;
    queue.flags |= 1;
  }
}

uint16_t EventClientMask(EventServer* server, int k) {
  EventServerLock lock(server);
  const EventClient* client = Record(server, k);
  return client != nullptr && Connected(client) ? client->mask : 0;
}

int CountEventClients(EventServer* server) {
  EventServerLock lock(server);
  int count = 0;
  for (int k = 0; server != nullptr && k < kEventClientCount; ++k) count += Connected(Record(server, k)) ? 1 : 0;
  return count;
}

int AddServerHook(EventServer* server, EventHook hook) {
  if (server == nullptr) return 1;
  MutexLock lock(server->lock);
  return AddHook(server->hooks, hook);
}

int RemoveServerHook(EventServer* server, EventHook hook) {
  if (server == nullptr) return 1;
  MutexLock lock(server->lock);
  return RemoveHook(server->hooks, hook);
}

int AddClientHook(EventServer* server, int k, EventHook hook) {
  EventClient* client = Record(server, k);
  if (client == nullptr) return 1;
  MutexLock lock(server->lock);
  return AddHook(client->hooks, hook);
}

int RemoveClientHook(EventServer* server, int k, EventHook hook) {
  EventClient* client = Record(server, k);
  if (client == nullptr) return 1;
  MutexLock lock(server->lock);
  return RemoveHook(client->hooks, hook);
}

EventClient* EventClientRecord(EventServer* server, int k) { return Record(server, k); }

}  // namespace velmora
