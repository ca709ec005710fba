#pragma once
// The four blocks through which an application watches and steers the
// redundancy layer: GETACTIVERTSTAT and GETACTIVEEXSTAT show what the
// redundancy server wrote into their class data at the start of the cycle;
// ACTIVERTSWITCH asks the active unit to hand over to its partner and
// ACTIVESYNSWITCH asks the partner to move to the other LAN, each on a rising
// edge of its input.
//
// The blocks are registered whether or not the layer runs. Without a server
// (always so in standard mode) nothing writes their class data: the status
// blocks show zeros (the runtime mode 0 of standard mode included) and the
// switch blocks never report done.
//
// This library knows no server: the server fills the class data, and the
// layer installs the link through which the switch blocks reach it. The
// cycle thread runs the handlers; the server fills the class data on the
// same thread, right after it takes VmdbLock.
#include <cstddef>
#include <cstdint>

#include "foundation/block_handler.h"

namespace velmora {

constexpr const char* kRealTimeStatusBlock = "GETACTIVERTSTAT";
constexpr const char* kExtendedStatusBlock = "GETACTIVEEXSTAT";
constexpr const char* kSwitchToPassiveBlock = "ACTIVERTSWITCH";
constexpr const char* kSyncLanSwitchBlock = "ACTIVESYNSWITCH";

// Class data of GETACTIVERTSTAT.
struct RealTimeStatusData {
  uint32_t send_timeouts;  // cycles whose data did not go out in time
  uint32_t swap_time_ms;   // estimate, set when the unit became active
  uint8_t valid;           // 1 once the server wrote the record
  uint8_t partner_link_up;
  uint8_t partner_running;  // the partner holds a prepared application
  uint8_t just_switched;    // the first cycle after this unit took over
};
static_assert(sizeof(RealTimeStatusData) == 12);
static_assert(offsetof(RealTimeStatusData, valid) == 8);

// Class data of GETACTIVEEXSTAT.
struct ExtendedStatusData {
  uint32_t runtime_mode;  // 0 standard, 1 redundancy main, 2 redundancy backup
  uint32_t active_link;   // 0 none, 1 LAN 1, 2 LAN 2
  uint8_t lan1_up;
  uint8_t lan2_up;
  uint8_t unused[2];
};
static_assert(sizeof(ExtendedStatusData) == 12);
static_assert(offsetof(ExtendedStatusData, lan1_up) == 8);

// Class data of the two switch blocks: the object number of the redundancy
// server that feeds the application, 0 for none. A number from "j8.hot" or
// from the partner unit names no server of this process.
struct SwitchBlockData {
  uint32_t server;
};
static_assert(sizeof(SwitchBlockData) == 4);

// What the blocks ask of the layer.
struct RedundancyBlockLink {
  uint32_t (*runtime_mode)();
  // Requests the switch to passive when that server's partner holds a
  // prepared application and the unit did not just take over; true when it
  // did.
  bool (*request_switch)(uint32_t server);
  // Tells that server's partner to change the sync LAN when a partner link
  // is active; true when it did.
  bool (*request_sync_lan_change)(uint32_t server);
};

// Null (the start value) means no layer: standard mode, no server.
void InstallRedundancyBlockLink(const RedundancyBlockLink* link);

// The handler of one of the four blocks by name (case-sensitive); null for
// any other name.
BlockHandler RedundancyBlockHandler(const char* name);

}  // namespace velmora
