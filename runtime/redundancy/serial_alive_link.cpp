#include "redundancy/serial_alive_link.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "kovsdk/kovsdk.h"
#include "redundancy/alive_frame.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "supervisor/runtime_config.h"

namespace velmora {
namespace {

struct AliveLinkState {
  std::mutex lock;  // the alive lock; exists for the whole process
  int32_t port = -1;
  ThreadHandle thread{};
  bool thread_running = false;
  std::atomic<bool> stop{false};
  uint8_t send_mode = 0;
  uint8_t frame_pending = 1;
  uint16_t alive_state = kAliveNone;
  AliveFrame own{};
};

AliveLinkState& Link() {
  static AliveLinkState link;
  return link;
}

// Called with the alive lock held.
void BuildAliveFrame(AliveLinkState& link) {
  uint32_t lan1[2] = {0, 0}, lan2[2] = {0, 0};
  GetLanSetting(1, lan1);
  GetLanSetting(2, lan2);
  link.own = MakeAliveFrame(lan1, lan2);
}

// Called with the alive lock held: no partner has been heard from yet.
void ForgetPartner(AliveLinkState& link) { link.alive_state = kAliveNone; }

// Takes what the line holds into the frame; the bytes still missing.
uint32_t ReadFrameBytes(AliveLinkState& link, AliveFrame* got, uint32_t remaining) {
  const ssize_t n = read(link.port, got->bytes + (kAliveFrameSize - remaining), remaining);
  return n > 0 ? remaining - static_cast<uint32_t>(n) : remaining;
}

// The sender reads the line too: a whole frame from the partner while this
// unit sends is a second active unit, which the role machine is told of.
void SendPass(AliveLinkState& link) {
  ForgetPartner(link);
  if (link.frame_pending != 0) {
    BuildAliveFrame(link);
    link.frame_pending = 0;
  }
  AliveFrame got{};
  uint32_t missing = kAliveFrameSize;
  uint32_t remaining = kAliveFrameSize;
  while (remaining != 0 && !link.stop.load()) {
    const ssize_t written = write(link.port, link.own.bytes + (kAliveFrameSize - remaining), remaining);
    if (written > 0) remaining -= static_cast<uint32_t>(written);
    if (written < 0 && errno != EAGAIN && errno != EINTR) return;  // the line is gone: no endless pass
    SleepMs(kAlivePeriodMs / 2);
    missing = ReadFrameBytes(link, &got, missing);
  }
  PostSeen(Seen::kSerialPass, 0, missing == 0 ? 1 : 0);
}

void ReceivePass(AliveLinkState& link) {
  AliveFrame got{};
  uint32_t remaining = kAliveFrameSize;
  const uint32_t start = TickMs();
  while (ElapsedMsFromTo(start, TickMs()) < kAlivePeriodMs && remaining != 0 && !link.stop.load()) {
    remaining = ReadFrameBytes(link, &got, remaining);
    SleepMs(1);
  }
  // A pass the system held up past its period still takes what has arrived
  // meanwhile: the partner's frames are not missing because this thread ran
  // late.
  if (remaining != 0 && !link.stop.load()) remaining = ReadFrameBytes(link, &got, remaining);
  // Told to the role machine by this thread, which has read all the line
  // held: its own late pass does not count against the partner.
  PostSeen(Seen::kSerialPass, 0, remaining == 0 ? 1 : 0);
  if (remaining != 0) {
    if (link.alive_state == kAliveUp) {
      RedundancyTrace("A> Alive dead");
      link.alive_state = kAliveDead;
    }
    return;
  }
  const bool crc_ok = AliveFrameCrcMatches(got);
  uint32_t lan1[2], lan2[2];
  AliveFrameLans(got, lan1, lan2);
  if (crc_ok && link.frame_pending != 0) {
    StoreLanSettings(lan1[0], lan2[0]);
    SetLanChangedFlag(1);
    link.frame_pending = 0;
  }
  // A frame with a wrong CRC is still a sign of life; only its fields are not used.
  link.alive_state = kAliveUp;
  if (crc_ok && std::memcmp(got.bytes, link.own.bytes, 16) != 0) {
    StoreLanSettings(lan1[0], lan2[0]);
    SetLanChangedFlag(1);
    RedundancyTrace("A> Update IPs");
    BuildAliveFrame(link);
  }
}

uint32_t AliveSerialThread(void*) {
  AliveLinkState& link = Link();
  while (!link.stop.load()) {
    {
      std::lock_guard<std::mutex> hold(link.lock);
      if (link.send_mode != 0) {
        SendPass(link);
      } else {
        ReceivePass(link);
      }
    }
    SleepMs(10);
  }
  return 0;
}

}  // namespace

bool OpenAliveLink(const char* config) {
  AliveLinkState& link = Link();
  std::lock_guard<std::mutex> hold(link.lock);
  ForgetPartner(link);
  // Frames are compared with this unit's settings as they are now, not as
  // an earlier opening left them.
  BuildAliveFrame(link);
  if (link.thread_running) return true;
  link.port = uart_Open(config);
  if (link.port == -1) {
    RedundancyTrace("A> Alive open fail: %s", config);
    return false;
  }
  RedundancyTrace("A> Alive open: %s", config);
  link.stop.store(false);
  link.thread_running = StartJoinableThread(AliveSerialThread, nullptr, kPriorityAboveNormal, &link.thread);
  if (!link.thread_running) {
    uart_Close(link.port);
    link.port = -1;
    return false;
  }
  return true;
}

void CloseAliveLink() {
  AliveLinkState& link = Link();
  // The thread is stopped by its flag between two passes, never killed inside
  // one: the lock and the line stay valid until it has ended.
  bool had_thread = false;
  ThreadHandle thread{};
  {
    std::lock_guard<std::mutex> hold(link.lock);
    had_thread = link.thread_running;
    thread = link.thread;
    link.stop.store(true);
  }
  if (had_thread) JoinThread(thread);
  std::lock_guard<std::mutex> hold(link.lock);
  link.thread_running = false;
  if (link.port != -1) {
    uart_Close(link.port);
    link.port = -1;
  }
  ForgetPartner(link);
  link.send_mode = 0;
  link.frame_pending = 1;
  RedundancyTrace("A> Alive close");
}

uint16_t GetAliveState() {
  AliveLinkState& link = Link();
  // Tried rather than waited for, so a long sender pass never blocks the asker
  // without giving up the processor.
  while (!link.lock.try_lock()) SleepMs(1);
  const uint16_t state = link.alive_state;
  link.lock.unlock();
  return state;
}

void StartAliveSending() {
  RedundancyTrace("A> Send alive");
  AliveLinkState& link = Link();
  std::lock_guard<std::mutex> hold(link.lock);
  link.send_mode = 1;
  link.frame_pending = 1;
}

void StopAliveSending() {
  RedundancyTrace("A> Stop alive");
  AliveLinkState& link = Link();
  std::lock_guard<std::mutex> hold(link.lock);
  link.send_mode = 0;
  link.frame_pending = 1;
  // What was heard before this unit last sent is no word on the partner now.
  ForgetPartner(link);
}

}  // namespace velmora
