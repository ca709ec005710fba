// The connections to the producers: opened at every start, stepped once per
// cycle, closed at every stop. Sockets never wait: each cycle reads at most
// one frame and sends at most one request per connection.
#include <cstdio>
#include <cstring>

#include "binding/binding.h"
#include "binding/binding_sections.h"
#include "foundation/byte_order.h"
#include "foundation/elapsed_time.h"
#include "foundation/trace_print.h"

namespace velmora {
namespace {

// The producer's host as the code names it, cut to the host text limit.
void ProducerHost(Vmdb* vmdb, const BindingConnection& c, char (&host)[kHostTextLimit + 1]) {
  host[0] = '\0';
  const uint8_t* head = CodeAt(vmdb, c.record, kProducerFixedSize);
  if (head == nullptr) return;
  const uint16_t size = LoadU16(head);
  const uint8_t* record = CodeAt(vmdb, c.record, size);
  ProducerView view;
  if (record == nullptr || !ReadProducerRecord(record, record + size, &view)) return;
  const uint32_t length = view.host_length < kHostTextLimit ? view.host_length : kHostTextLimit;
  std::memcpy(host, view.host, length);
  host[length] = '\0';
}

void CloseProducer(Vmdb* vmdb, BindingConnection& c, uint32_t i) {
  SocketClose(c.socket);
  c.socket = kNoSocket;
  c.timer = 0;
  c.state = kBindingIdle;
  c.flags &= static_cast<uint16_t>(~kBindingValuesReceived);
  UpdateConnectionVariables(vmdb, i);
}

// Connects to the address looked up when the connections opened: no name
// service is asked on the cycle thread.
void ConnectProducer(Vmdb* vmdb, BindingConnection& c, uint32_t i) {
  c.timer = 0;
  c.total = c.received = 0;
  if (c.socket != kNoSocket) SocketClose(c.socket);
  c.socket = kNoSocket;
  if (c.count == 0) {
    c.state = kBindingIdle;
    return;
  }
  c.state = kBindingIdle;
  if ((c.flags & kBindingHostResolved) != 0) {
    const auto* a = reinterpret_cast<const uint8_t*>(&c.host_address);
    char numeric[16];
    std::snprintf(numeric, sizeof numeric, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    uint8_t pending = 0;
    Socket socket = kNoSocket;
    if (TcpConnect(numeric, c.port, &socket, &pending, HostLookup::kNumericOnly) == 0) {
      c.socket = socket;
      if (pending != 0) {
        c.state = kBindingConnecting;
      } else {
        c.state = kBindingReceiving;
        c.flags &= static_cast<uint16_t>(~kBindingValuesReceived);
      }
    }
  }
  UpdateConnectionVariables(vmdb, i);
}

// One receive into the frame being collected; false when it closed the
// connection (a socket error, a wrong tag, a frame too long for the buffer).
bool ReceiveInto(Vmdb* vmdb, BindingConnection& c, uint32_t i, FrameProgress* progress) {
  uint8_t broken = 0;
  const uint16_t got = TcpReceive(c.socket, FrameBytesWanted(c), c.buffer + c.received, &broken);
  if (broken == 0) {
    *progress = CollectFrameBytes(&c, got);
    if (*progress == FrameProgress::kMore || *progress == FrameProgress::kComplete) return true;
  }
  CloseProducer(vmdb, c, i);
  return false;
}

// True when the frame is complete: the header first, then the rest.
bool ReceiveProducerFrame(Vmdb* vmdb, BindingConnection& c, uint32_t i) {
  FrameProgress progress = FrameProgress::kMore;
  if (c.total == 0) {
    if (!ReceiveInto(vmdb, c, i, &progress)) return false;
    if (progress == FrameProgress::kComplete) return true;
    if (c.total == 0) return false;
  }
  return ReceiveInto(vmdb, c, i, &progress) && progress == FrameProgress::kComplete;
}

// True when the whole request is out. Bytes the producer sent beyond its
// frame are dropped first: the request answers the frame just applied.
bool SendProducerRequest(Vmdb* vmdb, BindingConnection& c, uint32_t i) {
  uint8_t broken = 0;
  for (uint32_t dropped = 0; dropped < kBindingBufferSize;) {
    const uint16_t got = TcpReceive(c.socket, static_cast<uint16_t>(kBindingBufferSize - dropped), c.buffer, &broken);
    if (broken != 0) {
      CloseProducer(vmdb, c, i);
      return false;
    }
    if (got == 0) break;
    dropped += got;
  }
  const uint16_t sent =
      TcpSend(c.socket, static_cast<uint16_t>(kBindingRequestSize - c.sent), c.request + c.sent, &broken);
  if (broken != 0) {
    CloseProducer(vmdb, c, i);
    return false;
  }
  c.sent = static_cast<uint16_t>(c.sent + sent);
  return c.sent >= kBindingRequestSize;
}

void StepConnection(Vmdb* vmdb, BindingConnection& c, uint32_t i, uint32_t now) {
  bool expired = false;
  if (c.timer == 0) {
    c.timer = now;
  } else {
    expired = ElapsedMsFromTo(c.timer, now) > kBindingTimeoutMs;
  }
  switch (c.state) {
    case kBindingIdle:
      if (expired && c.count != 0) ConnectProducer(vmdb, c, i);
      return;
    case kBindingConnecting: {
      uint8_t failed = 0;
      if (TcpConnectPoll(c.socket, &failed) == 0) {
        c.total = c.received = 0;
        c.state = kBindingReceiving;
        UpdateConnectionVariables(vmdb, i);
      } else if (failed != 0 || expired) {
        // A connection still pending after 3000 ms is given up like a
        // failed one and tried again as late.
        CloseProducer(vmdb, c, i);
      }
      return;
    }
    case kBindingReceiving:
      if (!ReceiveProducerFrame(vmdb, c, i)) {
        if (c.state == kBindingReceiving && expired) {
          c.state = kBindingError;
          UpdateConnectionVariables(vmdb, i);
        }
        return;
      }
      ApplyProducerFrame(vmdb, i);
      c.sent = 0;
      c.timer = 0;
      c.state = kBindingSending;
      [[fallthrough]];
    case kBindingSending:
      if (SendProducerRequest(vmdb, c, i)) {
        c.total = c.received = 0;
        c.timer = 0;
        c.state = kBindingReceiving;
      }
      return;
    default:  // kBindingError, or a state no step sets
      CloseProducer(vmdb, c, i);
      ConnectProducer(vmdb, c, i);
      return;
  }
}

}  // namespace

uint16_t FrameBytesWanted(const BindingConnection& c) {
  if (c.total == 0) return c.received < 4 ? static_cast<uint16_t>(4 - c.received) : 0;
  return c.received < c.total ? static_cast<uint16_t>(c.total - c.received) : 0;
}

FrameProgress CollectFrameBytes(BindingConnection* c, uint16_t count) {
  const uint16_t wanted = FrameBytesWanted(*c);
  c->received = static_cast<uint16_t>(c->received + (count < wanted ? count : wanted));
  if (c->total == 0) {
    if (c->received < 4) return FrameProgress::kMore;
    if (c->buffer[0] != 'J' || c->buffer[1] != '8') return FrameProgress::kBadTag;
    const uint16_t length = LoadBe16(c->buffer + 2);
    if (length > kBindingMaxFrameLength) return FrameProgress::kTooLong;
    c->total = static_cast<uint16_t>(length + 4);
  }
  return c->received >= c->total ? FrameProgress::kComplete : FrameProgress::kMore;
}

int OpenBindingConnections(Vmdb* vmdb) {
  const BindingTables t = GetBindingTables(vmdb);
  for (uint32_t i = 0; i < t.connection_count; ++i) {
    BindingConnection& c = t.connections[i];
    if (c.record == 0) continue;
    c.flags &= static_cast<uint16_t>(~kBindingHostResolved);
    c.host_address = 0;
    if (c.count != 0) {
      char host[kHostTextLimit + 1];
      ProducerHost(vmdb, c, host);
      if (ResolveIpv4Host(host, &c.host_address)) {
        c.flags |= kBindingHostResolved;
      } else {
        TracePrint("Cannot resolve producer host \"%s\"\n", host);
      }
    }
    ConnectProducer(vmdb, c, i);
  }
  return 0;
}

void CloseBindingConnections(Vmdb* vmdb) {
  const BindingTables t = GetBindingTables(vmdb);
  for (uint32_t i = 0; i < t.connection_count; ++i) {
    BindingConnection& c = t.connections[i];
    SocketClose(c.socket);
    c.socket = kNoSocket;
    c.state = kBindingIdle;
  }
}

void BindingCycle(Vmdb* vmdb, uint32_t now) {
  const BindingTables t = GetBindingTables(vmdb);
  for (uint32_t i = 0; i < t.connection_count; ++i) {
    BindingConnection& c = t.connections[i];
    if (c.record != 0) StepConnection(vmdb, c, i, now);
  }
}

}  // namespace velmora
