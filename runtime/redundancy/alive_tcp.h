#pragma once
// The alive part of the follower's TCP links: a passive unit keeps both LAN
// connections to its partner's redundancy server open. The follower uses the
// current one; this thread keeps the idle one alive with "{SA}" messages, so
// the follower can move to it at once. It tells the role machine what it
// sees (role_feed.h): a link connected or lost, the idle link's messages and
// its looks that found nothing, a connect that failed.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/os_thread.h"
#include "foundation/sockets.h"
#include "redundancy/role_feed.h"

namespace velmora {

struct AliveTcp {
  // The sockets and the current link; held for a pass over the idle link,
  // never for a connect. Innermost but for the role feed's lock.
  std::mutex lock;
  Socket sockets[2] = {kNoSocket, kNoSocket};
  int8_t current_link = 0;
  std::atomic<uint16_t> thread_state{0};      // 1 running, 2 stop requested, 0 stopped
  std::atomic<uint16_t> alive_send_state{0};  // 1 answering, 2 pause requested, 0 paused
  ThreadHandle thread{};
  bool thread_started = false;
  // The alive thread's own: the idle link's message being collected, and
  // what it told of the LANs.
  uint8_t inbox[2][4] = {};
  uint32_t have[2] = {};
  LanReports reports;
};

AliveTcp* CreateAliveTcp();
void DestroyAliveTcp(AliveTcp* record);
void StartAliveTcp(AliveTcp* record);
// Stops the thread and closes the idle link (the current one is the follower's).
void StopAliveTcp(AliveTcp* record);
// The current link's socket, read under the lock.
Socket CurrentLinkSocket(AliveTcp* record);
// The current link's LAN: 1 or 2.
int CurrentLinkNumber(AliveTcp* record);
// Closes the current link under the lock; its socket becomes -1. The closer
// tells the role machine.
void CloseCurrentLink(AliveTcp* record);
// Pauses the alive answers, swaps the current and idle links, resumes.
void SwitchLink(AliveTcp* record);
bool IsOtherLinkUp(AliveTcp* record);

}  // namespace velmora
