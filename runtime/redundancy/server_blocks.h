#pragma once
// The application's redundancy blocks as the redundancy server serves them:
// it binds their class data by class name when the cycle thread starts,
// writes the status into it at the start of every cycle, and takes the
// switch blocks' requests. The switch blocks know the server by an object
// number, never by its address: a number from "j8.hot" or from the partner
// names no server of this process.
#include <cstdint>

namespace velmora {

struct RedundancyServer;
struct Vmdb;

// The link through which the blocks reach the servers and the runtime mode;
// installed by the test switch and by every server's opening.
void InstallRedundancyServerBlockLink();

// The server's number for the switch blocks (0 when the object table is
// full), and its end when the server closes.
int32_t NumberServerForBlocks(RedundancyServer* server);
void ForgetServerNumber(RedundancyServer* server);

// At the cycle thread's start: the status blocks' class data found, the
// switch blocks given the server's number.
void BindRedundancyBlocks(RedundancyServer* server, Vmdb* vmdb);
// At the start of every cycle (the cycle thread, under VmdbLock).
void FeedStatusBlocks(RedundancyServer* server, Vmdb* vmdb);

}  // namespace velmora
