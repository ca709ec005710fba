/*
 * Runs a small state machine for each of two LANs: no socket, connecting, connected, and back to
 * no socket on an error or a time-out. ConnectMissingLinks both starts connects and polls those
 * under way, so it has to be called pass after pass; KeepIdleLink then reads and answers a
 * connected link. The caller hands in the time, and every outcome goes to the LanReports object.
 * The gathering buffer and its count live in the link, so a message cut by one pass is completed
 * in a later one.
 */
#include "redundancy/alive_tcp.h"

#include <cstring>

#include "foundation/elapsed_time.h"
#include "redundancy/layer_world.h"
#include "redundancy/link_socket.h"
#include "redundancy/redundancy_timings.h"

namespace velmora {
namespace {

// A refused or failed connect is tried again after this long: a partner that
// is gone is not flooded with connects.
constexpr uint32_t kConnectRetryMs = 10;

// The signed difference stays right when the tick wraps: 0xFFFFFFFE - 3 is -5, so it lies before
// 3.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// Enter with *have below 4 and set it back to 0 after a true, or the next read has no room.
bool GatherServerMessage(LayerWorld& world, Socket s, uint8_t message[4], uint32_t* have, uint8_t* error) {
  *have += world.Receive(s, static_cast<uint16_t>(4 - *have), message + *have, error);
  uint32_t start = 0;
  while (start < *have && message[start] != '{') ++start;
  // With "A}{S" gathered, start is 2: "{S" moves to the front and the next read asks for 2 bytes.
  // Without a '{' everything is dropped.
  if (start != 0) {
    std::memmove(message, message + start, *have - start);
    *have -= start;
  }
  return *have == 4;
}

void AliveTcp::StartConnect(int lan, uint32_t now) {
  LanLink& l = links_[lan - 1];
  uint32_t setting[2] = {0, 0};
  world_->LanSetting(lan, setting);
  // Set before the attempt, so the early return below already leaves the wait in place.
  l.backing_off = true;
  l.retry_at = now + kConnectRetryMs;
  bool refused = false;
  const Socket s =
      world_->Connect(NextLanAddress(setting[0]), world_->LinkLocalPort(), setting[0], world_->ServerPort(), &refused);
  if (s == kNoSocket) {
    reports_->Looked(lan, now);  // a connect that failed found nothing there
    return;
  }
  l.socket = s;
  l.connecting = true;
  l.connect_started = now;
  PollConnect(lan, now);
}

void AliveTcp::PollConnect(int lan, uint32_t now) {
  LanLink& l = links_[lan - 1];
  uint8_t error = 0;
  if (world_->ConnectPoll(l.socket, &error) == 0) {
    l.connecting = false;
    l.have = 0;
    l.last_alive = now;
    WorldTrace(*world_, "C> LAN%d connected", lan);
    reports_->Connected(lan, now);
    return;
  }
  // A connect over a LAN that carries nothing gives up after a while, as the
  // link sockets' connect does.
  if (error != 0 || ElapsedMsFromTo(l.connect_started, now) > kLinkConnectWaitMs) {
    world_->Close(l.socket);
    l.socket = kNoSocket;
    l.connecting = false;
    l.backing_off = true;
    l.retry_at = now + kConnectRetryMs;
  }
  reports_->Looked(lan, now);
}

void AliveTcp::ConnectMissingLinks(uint32_t now) {
  for (int lan = 1; lan <= 2; ++lan) {
    LanLink& l = links_[lan - 1];
    if (l.connecting) {
      PollConnect(lan, now);
    } else if (l.socket == kNoSocket && (!l.backing_off || !Before(now, l.retry_at))) {
      StartConnect(lan, now);
    }
  }
}

void AliveTcp::KeepIdleLink(int lan, uint32_t now) {
  LanLink& l = links_[lan - 1];
  if (!connected(lan)) return;
  uint8_t error = 0;
  bool received = false;
  // What came since the last pass, each whole message told.
  for (int guard = 0; guard < 64 && error == 0; ++guard) {
    const uint32_t before = l.have;
    const bool whole = GatherServerMessage(*world_, l.socket, l.inbox, &l.have, &error);
    if (whole) {
      reports_->Heard(lan, now, l.inbox[1], l.inbox[2]);
      l.have = 0;
      received = true;
      continue;
    }
    // Nothing was gained, so the rest waits for the next pass.
    if (l.have == before) break;
  }
  // One answer serves all the messages of this pass; a failed send closes the link below.
  if (received && error == 0) {
    world_->Send(l.socket, 4, "{SA}", &error);
    l.last_alive = now;
  }
  if (error != 0) {
    WorldTrace(*world_, "C> Alive connection lost when receiving (%d), ", lan);
  } else if (ElapsedMsFromTo(l.last_alive, now) > kFollowerTimeoutMs) {
    WorldTrace(*world_, "C> Alive connection lost on timeout (%d)", lan);
  } else {
    if (!received) reports_->Looked(lan, now);
    return;
  }
  Close(lan, now);
}

void AliveTcp::ForgiveSilence(uint32_t now) {
  for (LanLink& l : links_) l.last_alive = now;
}

void AliveTcp::Close(int lan, uint32_t now) {
  LanLink& l = links_[lan - 1];
  if (l.socket == kNoSocket) return;
  // A connect still under way was never reported as connected, so its end is not reported as
  // closed.
  const bool was_connected = !l.connecting;
  world_->Close(l.socket);
  l.socket = kNoSocket;
  l.connecting = false;
  l.have = 0;
  // A closed link may be connected again at once; only failed connects wait.
  l.backing_off = false;
  if (was_connected) reports_->Closed(lan, now);
}

void AliveTcp::CloseAll(uint32_t now) {
  for (int lan = 1; lan <= 2; ++lan) Close(lan, now);
}

}  // namespace velmora
