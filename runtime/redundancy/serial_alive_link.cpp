#include "redundancy/serial_alive_link.h"

#include <cstring>

#include "foundation/elapsed_time.h"
#include "redundancy/layer_world.h"
#include "redundancy/role_feed.h"

namespace velmora {
namespace {

// A sender writes, then pauses half an alive period; both pause 10 ms
// between frames.
constexpr uint32_t kSendPauseMs = kAlivePeriodMs / 2;
constexpr uint32_t kBetweenFramesMs = 10;
constexpr uint32_t kReadPauseMs = 1;
// While the line is closed, how often a pass looks again.
constexpr uint32_t kClosedPassMs = 100;

}  // namespace

SerialAliveLink::~SerialAliveLink() { Close(); }

void SerialAliveLink::BuildFrame() {
  uint32_t lan1[2] = {0, 0}, lan2[2] = {0, 0};
  world_->LanSetting(1, lan1);
  world_->LanSetting(2, lan2);
  own_ = MakeAliveFrame(lan1, lan2);
}

bool SerialAliveLink::Open(const char* config) {
  alive_state_ = kAliveNone;
  // Frames are compared with this unit's settings as they are now, not as
  // an earlier opening left them.
  BuildFrame();
  if (line_ >= 0) return true;
  line_ = world_->SerialOpen(config);
  if (line_ < 0) {
    WorldTrace(*world_, "A> Alive open fail: %s", config);
    return false;
  }
  WorldTrace(*world_, "A> Alive open: %s", config);
  phase_ = Phase::kNone;
  return true;
}

void SerialAliveLink::Close() {
  if (line_ < 0) return;
  world_->SerialClose(line_);
  line_ = -1;
  alive_state_ = kAliveNone;
  send_mode_ = 0;
  frame_pending_ = 1;
  phase_ = Phase::kNone;
  world_->Trace("A> Alive close");
}

void SerialAliveLink::StartSending() {
  world_->Trace("A> Send alive");
  send_mode_ = 1;
  frame_pending_ = 1;
}

void SerialAliveLink::StopSending() {
  world_->Trace("A> Stop alive");
  send_mode_ = 0;
  frame_pending_ = 1;
  // What was heard before this unit last sent is no word on the partner now.
  alive_state_ = kAliveNone;
}

// Takes what the line holds into the frame; the bytes still missing. A line
// that holds more than a frame's rest (this pass ran late, the line kept what
// came meanwhile) is read to its end and its last frame's bytes kept: what
// came before them is no word on the partner now, and read a frame at a
// time it would make a partner that has gone look alive for seconds.
uint32_t SerialAliveLink::ReadFrameBytes(AliveFrame* got, uint32_t remaining) {
  int32_t n = world_->SerialRead(line_, got->bytes + (kAliveFrameSize - remaining), remaining);
  if (n <= 0) return remaining;
  remaining -= static_cast<uint32_t>(n);
  if (remaining != 0) return remaining;
  uint8_t more[kAliveFrameSize];
  while ((n = world_->SerialRead(line_, more, sizeof more)) > 0) {
    const auto k = static_cast<uint32_t>(n);
    std::memmove(got->bytes, got->bytes + k, kAliveFrameSize - k);
    std::memcpy(got->bytes + kAliveFrameSize - k, more, k);
  }
  return 0;
}

// Told to the role machine by the pass that read all the line held: a pass
// that ran late does not count against the partner.
void SerialAliveLink::Conclude(bool whole) {
  feed_->Post(Observation{Seen::kSerialPass, world_->Now(), 0, static_cast<uint8_t>(whole ? 1 : 0)});
  phase_ = Phase::kNone;
}

// The sender reads the line too: a whole frame from the partner while this
// unit sends is a second active unit, which the role machine is told of.
uint32_t SerialAliveLink::SendStep(uint32_t) {
  if (phase_ != Phase::kSending) {
    phase_ = Phase::kSending;
    alive_state_ = kAliveNone;
    if (frame_pending_.exchange(0) != 0) BuildFrame();
    got_ = AliveFrame{};
    missing_ = kAliveFrameSize;
    remaining_ = kAliveFrameSize;
  } else {
    missing_ = ReadFrameBytes(&got_, missing_);
    if (remaining_ == 0) {
      Conclude(missing_ == 0);
      return kBetweenFramesMs;
    }
  }
  const int32_t written = world_->SerialWrite(line_, own_.bytes + (kAliveFrameSize - remaining_), remaining_);
  if (written < 0) {
    // The line is gone: no endless pass.
    phase_ = Phase::kNone;
    return kBetweenFramesMs;
  }
  remaining_ -= static_cast<uint32_t>(written);
  return kSendPauseMs;
}

uint32_t SerialAliveLink::ReceiveStep(uint32_t now) {
  if (phase_ != Phase::kReceiving) {
    phase_ = Phase::kReceiving;
    got_ = AliveFrame{};
    missing_ = kAliveFrameSize;
    window_start_ = now;
  }
  // A pass the system held up past its period still takes what has arrived
  // meanwhile: the partner's frames are not missing because this pass ran
  // late.
  missing_ = ReadFrameBytes(&got_, missing_);
  if (missing_ != 0 && ElapsedMsFromTo(window_start_, now) < kAlivePeriodMs) return kReadPauseMs;
  const bool whole = missing_ == 0;
  Conclude(whole);
  if (!whole) {
    if (alive_state_.load() == kAliveUp) {
      world_->Trace("A> Alive dead");
      alive_state_ = kAliveDead;
    }
    return kBetweenFramesMs;
  }
  const bool crc_ok = AliveFrameCrcMatches(got_);
  uint32_t lan1[2], lan2[2];
  AliveFrameLans(got_, lan1, lan2);
  if (crc_ok && frame_pending_.exchange(0) != 0) world_->LanSettingsReceived(lan1[0], lan2[0]);
  // A frame with a wrong CRC is still a sign of life; only its fields are not used.
  alive_state_ = kAliveUp;
  if (crc_ok && std::memcmp(got_.bytes, own_.bytes, 16) != 0) {
    world_->LanSettingsReceived(lan1[0], lan2[0]);
    world_->Trace("A> Update IPs");
    BuildFrame();
  }
  return kBetweenFramesMs;
}

uint32_t SerialAliveLink::Pass() {
  if (line_ < 0) return kClosedPassMs;
  const uint32_t now = world_->Now();
  return send_mode_.load() != 0 ? SendStep(now) : ReceiveStep(now);
}

}  // namespace velmora
