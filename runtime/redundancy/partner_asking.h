#pragma once
// Asking the partner's redundancy server what it is, before this unit
// resumes or cold-starts, after an active unit paused, and while no partner
// follows an active unit: on each LAN a connection to the server's port at
// the partner's address (the LAN's configured address and the one after it,
// whichever this unit does not hold: the addresses may not have moved with
// the roles), an alive message, and the first status that comes back. The
// message is "{?A}": an alive message, which every server answers with its
// status, from no follower (whose messages say 'S'), so that the server
// does not take the asking for a link of its partner. A server that takes
// followers sends its status as it accepts; one that holds them off answers
// only the alive message. Each try is bounded by the connect wait and the
// follower time-out.
//
// The role thread's own: started and polled each turn, it never waits.
#include <cstdint>

#include "foundation/sockets.h"
#include "redundancy/role_machine.h"

namespace velmora {

class LayerWorld;

constexpr const char* kAskingMessage = "{?A}";

class PartnerAsking {
 public:
  explicit PartnerAsking(LayerWorld* world) : world_(world) {}
  ~PartnerAsking();
  PartnerAsking(const PartnerAsking&) = delete;
  PartnerAsking& operator=(const PartnerAsking&) = delete;

  void Start(uint32_t now);
  // True once every try has answered or given up; then `answers` holds what
  // each LAN said: the strongest word of its two addresses (kActive when
  // either said M; kFrozen when one took the connection and said nothing;
  // kGone when one refused it and none answered), `empty` whether a
  // passive answer said the partner holds nothing (kHoldsNothing), and
  // `hands_over` whether it said the partner hands its application over
  // (passive, its application kept: 'R').
  bool Poll(uint32_t now, PartnerAnswer answers[2], bool empty[2], bool hands_over[2]);
  bool running() const { return running_; }

 private:
  struct Try {
    Socket socket = kNoSocket;
    bool connecting = false;
    bool asked = false;
    bool done = true;
    uint32_t started = 0;
    uint8_t got[4] = {};
    uint32_t have = 0;
    PartnerAnswer answer = PartnerAnswer::kNone;
    bool empty = false;       // passive, holding nothing
    bool hands_over = false;  // passive, its application kept for this unit
  };
  void Step(Try& t, uint32_t now);
  void Close(Try& t);

  LayerWorld* world_;

  Try tries_[4];  // LAN 1 and LAN 2, each at its two addresses
  bool running_ = false;
};

}  // namespace velmora
