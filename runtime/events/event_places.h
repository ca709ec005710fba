#pragma once
// Which of the eight places a new connection takes when none is free. Apart
// from the server so that the rule is plain data in, one index out: no
// socket, lock or clock.
//
// Places are shared by peer address, so that one address cannot keep the
// others out, whatever its clients do:
// - A newcomer whose address holds fewer places than the address holding the
//   most takes a place of that address: its least recently active one (the
//   longest silent), whatever its state. Clients that request every frame,
//   streaming ones heard from just now, ones that connect again and again:
//   none of them keeps a place against an address that holds fewer. When
//   several addresses hold the most, the least recently active of all their
//   places goes.
// - A newcomer whose address is among those holding the most (one address
//   alone, as on loopback, always is) takes only a place of its own address,
//   and only one that streams and that the server has heard nothing from for
//   at least kQuietPlaceMs: a client that requests each frame is bounded by
//   the request time-out already, and one that spoke lately is plainly there.
//   Among those: a client held up in sending (the socket took only part of
//   its frame, or none of it) before one that had nothing to be sent lately,
//   then the one silent the longest. Without one the newcomer is refused.
// So a newcomer from address X only ever takes a place from X itself or from
// an address that holds more places than X, which is left with at least as
// many as X then has: however often one address connects, another address
// loses places only while it holds more than that one. Ties of silence keep
// the lower record.
#include <cstdint>

#include "events/event_server.h"

namespace velmora {

// One place as the rule sees it.
struct PlaceHolder {
  bool connected;
  uint32_t peer;   // IPv4 address, network byte order
  bool streaming;  // class mask bit 0x20
  bool held_up;    // state 2: its frame is not all sent
  uint32_t quiet_ms;  // since the last byte the peer sent, or its connection
};

// The record (0 to 7) whose client gives its place to a connection from
// `newcomer`, or -1 when the newcomer is refused.
int PlaceGivingWay(const PlaceHolder (&places)[kEventClientCount], uint32_t newcomer);

// How many connected places `peer` holds: a place given up from an address
// holding more than the newcomer's was its fair share.
int PlacesHeldBy(const PlaceHolder (&places)[kEventClientCount], uint32_t peer);

}  // namespace velmora
