#include "redundancy/alive_tcp.h"

#include "foundation/trace_print.h"
#include "redundancy/lan_address.h"
#include "redundancy/link_socket.h"
#include "redundancy/redundancy_timings.h"

namespace velmora {
namespace {

// A pause SwitchLink asked for is granted; answering goes on otherwise.
void GrantPause(AliveTcp* record) {
  uint16_t pause = 2;
  record->alive_send_state.compare_exchange_strong(pause, 0);
}

// The idle link's bytes, gathered into whole messages of the partner's
// server for the role machine; true when any came.
bool ReadIdleLink(AliveTcp* record, int idle, uint8_t* error) {
  bool received = false;
  uint8_t byte = 0;
  uint8_t* message = record->inbox[idle];
  uint32_t& have = record->have[idle];
  while (LinkReceive(record->sockets[idle], 1, &byte, error) == 1) {
    received = true;
    if (have == 0 && byte != '{') continue;  // back in step at the next message
    message[have++] = byte;
    if (have == 4) {
      record->reports.Heard(idle + 1, message[1], message[2]);
      have = 0;
    }
  }
  return received;
}

// The links without a socket are connected outside the record's lock: a
// connect towards a LAN that carries nothing takes up to a second, and the
// follower asks for its link meanwhile. Only this thread gives a link a
// socket, so none gets one in between.
void ConnectMissingLinks(AliveTcp* record, uint32_t last_alive[2]) {
  for (int n = 0; n < 2; ++n) {
    {
      std::lock_guard<std::mutex> hold(record->lock);
      if (record->sockets[n] != kNoSocket) continue;
    }
    char text[16] = {};
    FormatLanAddress(n + 1, text, sizeof text, false);
    uint8_t pending = 0;
    Socket connected = kNoSocket;
    LinkConnect(text, RedundancyPortSettings().server, &connected, &pending);
    std::lock_guard<std::mutex> hold(record->lock);
    if (connected != kNoSocket) {
      record->sockets[n] = connected;
      RedundancyTrace("C> LAN%d connected", n + 1);
      record->have[n] = 0;
      record->reports.Connected(n + 1);
      if (n != record->current_link) last_alive[n] = TickMs();
    } else {
      record->reports.Looked(n + 1);  // a connect that failed found nothing there
    }
  }
}

// One pass over the idle link with the record's lock held; `received` and
// the last-alive ticks live across passes.
void AlivePass(AliveTcp* record, bool* received, uint32_t last_alive[2]) {
  const int idle = 1 - record->current_link;
  Socket& socket = record->sockets[idle];
  if (socket == kNoSocket) {
    *received = false;
    // A missing link grants only a pause asked for: the answers stay on, so
    // a link that connects again is answered and kept.
    GrantPause(record);
    return;
  }
  uint8_t error = 0;
  if (ReadIdleLink(record, idle, &error)) *received = true;
  if (*received) {
    if (record->alive_send_state.load() == 1) {
      if (error == 0) LinkSend(socket, 4, "{SA}", &error);
      last_alive[idle] = TickMs();
      *received = false;
    } else {
      record->alive_send_state.store(0);  // the pause SwitchLink asked for
    }
  }
  if (error != 0) {
    RedundancyTrace("C> Alive connection lost when receiving (%d), ", idle + 1);
  } else if (ElapsedMsFromTo(last_alive[idle], TickMs()) > kFollowerTimeoutMs) {
    RedundancyTrace("C> Alive connection lost on timeout (%d)", idle + 1);
  } else {
    record->reports.Looked(idle + 1);
    return;
  }
  LinkClose(socket);
  socket = kNoSocket;
  record->reports.Closed(idle + 1);
  // Granted with the link gone: the next pass may connect it again at once,
  // and a silent server would then keep the follower's switch of links
  // waiting for ever.
  GrantPause(record);
}

uint32_t AliveTcpThread(void* argument) {
  auto* record = static_cast<AliveTcp*>(argument);
  RedundancyTrace("C> Alive thread is running");
  bool received = false;
  uint32_t last_alive[2] = {TickMs(), TickMs()};
  while (record->thread_state.load() == 1) {
    ConnectMissingLinks(record, last_alive);
    {
      std::lock_guard<std::mutex> hold(record->lock);
      AlivePass(record, &received, last_alive);
    }
    // Outside the lock, so the follower's queries get their turn.
    SleepMs(1);
  }
  record->thread_state.store(0);
  RedundancyTrace("C> Alive thread is stopped");
  return 0;
}

}  // namespace

AliveTcp* CreateAliveTcp() { return new AliveTcp; }

void DestroyAliveTcp(AliveTcp* record) { delete record; }

void StartAliveTcp(AliveTcp* record) {
  record->thread_state.store(1);
  record->alive_send_state.store(1);
  record->thread_started = StartJoinableThread(AliveTcpThread, record, kPriorityAboveNormal, &record->thread);
  if (!record->thread_started) record->thread_state.store(0);
}

void StopAliveTcp(AliveTcp* record) {
  if (record->thread_state.load() != 0) record->thread_state.store(2);
  if (record->thread_started) {
    JoinThread(record->thread);
    record->thread_started = false;
  }
  std::lock_guard<std::mutex> hold(record->lock);
  const int idle = 1 - record->current_link;
  if (record->sockets[idle] != kNoSocket) {
    LinkClose(record->sockets[idle]);
    record->sockets[idle] = kNoSocket;
    record->reports.Closed(idle + 1);
  }
}

Socket CurrentLinkSocket(AliveTcp* record) {
  std::lock_guard<std::mutex> hold(record->lock);
  return record->sockets[record->current_link];
}

int CurrentLinkNumber(AliveTcp* record) {
  std::lock_guard<std::mutex> hold(record->lock);
  return record->current_link + 1;
}

void CloseCurrentLink(AliveTcp* record) {
  std::lock_guard<std::mutex> hold(record->lock);
  Socket& current = record->sockets[record->current_link];
  if (current != kNoSocket) LinkClose(current);
  current = kNoSocket;
}

void SwitchLink(AliveTcp* record) {
  record->alive_send_state.store(2);
  while (record->thread_state.load() == 1 && record->alive_send_state.load() != 0) SleepMs(1);
  std::lock_guard<std::mutex> hold(record->lock);
  record->current_link = static_cast<int8_t>(1 - record->current_link);
  // The link that becomes idle is collected from a message's start.
  record->have[1 - record->current_link] = 0;
  record->alive_send_state.store(1);
}

bool IsOtherLinkUp(AliveTcp* record) {
  std::lock_guard<std::mutex> hold(record->lock);
  return record->sockets[1 - record->current_link] != kNoSocket;
}

}  // namespace velmora
