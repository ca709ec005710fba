#pragma once
// The alive part of a passive unit's TCP links: both LAN connections to the
// partner's redundancy server are kept open. The follower (redundancy_follower.h)
// uses the one it follows on; every other connected link is an idle link,
// kept alive here with "{SA}" answers to the server's statuses, so that the
// follower can move to it at once. What each link shows goes to the role
// machine (role_feed.h): connected or lost, the messages heard, the looks
// that found nothing.
//
// Passes of the follower's thread: a connect never waits (it is started, then
// polled pass after pass for at most kLinkConnectWaitMs), so a LAN that
// carries nothing never keeps the other one unread.
#include <cstdint>

#include "foundation/sockets.h"
#include "redundancy/role_feed.h"

namespace velmora {

class LayerWorld;

struct LanLink {
  Socket socket = kNoSocket;
  bool connecting = false;
  uint32_t connect_started = 0;
  bool backing_off = false;    // a connect failed: the next is tried from retry_at on
  uint32_t retry_at = 0;
  uint8_t inbox[4] = {};       // a message of the server being gathered
  uint32_t have = 0;
  uint32_t last_alive = 0;     // the link connected, or the server was last heard on it as an idle link
};

class AliveTcp {
 public:
  AliveTcp(LayerWorld* world, LanReports* reports) : world_(world), reports_(reports) {}

  // A connect towards every LAN that has no link, or a look at one under way.
  void ConnectMissingLinks(uint32_t now);
  // One pass over an idle link: what came is read (and told), a whole message
  // is answered with "{SA}", an error or the follower time-out without a
  // word closes it.
  void KeepIdleLink(int lan, uint32_t now);
  // The unit was held up itself: what it did not read meanwhile is no
  // silence of the partner's.
  void ForgiveSilence(uint32_t now);
  // Closes the link (told to the role machine).
  void Close(int lan, uint32_t now);
  void CloseAll(uint32_t now);

  LanLink& link(int lan) { return links_[lan - 1]; }
  bool connected(int lan) const { return links_[lan - 1].socket != kNoSocket && !links_[lan - 1].connecting; }

 private:
  void StartConnect(int lan, uint32_t now);
  void PollConnect(int lan, uint32_t now);

  LayerWorld* world_;
  LanReports* reports_;
  LanLink links_[2];
};

// Gathers one whole message of the partner's server into `message`; true once
// its four bytes are there. A link read before by another (an idle link
// now followed) may begin inside a message whose start was taken: every
// message begins with '{', which no other byte of one is, so the bytes before
// it are dropped and the reading is back in step.
bool GatherServerMessage(LayerWorld& world, Socket s, uint8_t message[4], uint32_t* have, uint8_t* error);

}  // namespace velmora
