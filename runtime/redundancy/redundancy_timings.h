#pragma once
// The redundancy layer's timings, ports and serial line, and how it measures
// elapsed time (the foundation's ElapsedMsFromTo, over a day so that the
// tick's wrap does not read as a long wait). All times are milliseconds of the
// system tick.
#include <cstdint>

#include "foundation/elapsed_time.h"

namespace velmora {

constexpr uint32_t kLinkTimeoutMs = 500;         // server: silence, stalled send, acknowledgement
constexpr uint32_t kFollowerTimeoutMs = 500;     // follower: silence and stalled transfers
constexpr uint32_t kCycleSendWaitMs = 500;       // cycle end's wait for the data exchange
constexpr uint32_t kGatewayTimeoutMs = 500;      // passive unit's workbench gateway
constexpr uint32_t kIdleLinkTimeoutMs = 5000;    // server: silence while the partner runs nothing
constexpr uint32_t kConnectWaitMs = 500;         // follower: a pending connection
constexpr uint32_t kAlivePeriodMs = 100;         // serial alive link's receive window
// How long the partner's frames must be missing from what the serial line
// delivered before the partner may count as gone: the follower time-out and
// two alive periods. One window without a frame comes from a hiccup of either
// unit as easily as from a loss, and a live partner must never be joined by a
// second active unit.
constexpr uint32_t kPartnerSilenceMs = kFollowerTimeoutMs + 2 * kAlivePeriodMs;
constexpr uint16_t kRedundancyPort = 9001;
constexpr uint16_t kLinkLocalPort = 9003;        // the fixed local port a link connects from
// A SYN lost on a cut cable is sent again by the kernel only a second later:
// an attempt abandoned and made anew sooner hears a LAN that carries again
// within this long of its return.
constexpr uint32_t kLinkConnectWaitMs = 300;
constexpr const char* kAliveLinkConfig = "COM5,115200,N,8,1";

// Ports the layer uses. The defaults are the controller's; tests running two
// units on one machine move them.
struct RedundancyPorts {
  uint16_t server = kRedundancyPort;
  uint16_t link_local = kLinkLocalPort;
};
RedundancyPorts& RedundancyPortSettings();

}  // namespace velmora
