#pragma once
// Which of the eight places a new connection takes when none is free. Apart
// from the server so that the rule is plain data in, one index out: no
// socket, lock or clock.
//
// A place may give way only when its client streams and the server has heard
// nothing from it for at least kQuietPlaceMs: a client that requests each
// frame is bounded by the request time-out already, and one that spoke
// lately is plainly there.
//
// Places are shared by peer address. Only the address that holds the most
// places gives one up, so a peer that connects again and again soon takes
// back only its own places. When several addresses hold equally many:
// - the newcomer's own address among them gives up its own place, and only
//   its own: taking another's would leave that address with fewer than the
//   newcomer's;
// - otherwise all of them offer their places, as none holds more than another.
// So a newcomer from address X only ever takes a place from X itself or from
// an address that holds more places than X, which is left with at least as
// many as X then has: however often one address connects, another address
// loses places only while it holds more than that one.
//
// Among the places offered: a client held up in sending (the socket took
// only part of its frame, or none of it) before one that had nothing to be
// sent lately, then the one silent the longest, then the lowest record.
// When none is offered the newcomer is refused. With one address (loopback
// only) the rule is that address's oldest quiet place, as the server always
// did.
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

}  // namespace velmora
