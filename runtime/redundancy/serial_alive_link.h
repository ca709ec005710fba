#pragma once
// The serial alive link between the two units: the active unit sends its
// alive frame about every 60 ms; the passive unit turns what it receives into
// the alive state (0 none seen yet, 1 alive, 2 dead) for the operator's
// display. Every pass, sending or receiving, tells the role machine whether a
// whole frame of the partner came in it (role_feed.h): while this unit sends,
// it reads the line too, and a whole frame then is a second active unit.
//
// The link runs in passes (Pass), on a thread of its own on the controller
// and in the simulated pair's loop in its tests: a sender's pass writes what
// the line takes and comes back after half an alive period, a receiver's
// pass reads what has come and comes back after a millisecond until a frame
// is whole or its alive period is over. A pass never waits.
//
// Threads: the passes own the line and the frames; the role thread sets the
// send mode, anyone reads the alive state; both are atomics. Building the
// frame reads the LAN settings, under VmdbLock on the controller.
#include <atomic>
#include <cstdint>

#include "redundancy/alive_frame.h"
#include "redundancy/redundancy_timings.h"

namespace velmora {

class LayerWorld;
class RoleFeed;

enum AliveStateValue : uint16_t { kAliveNone = 0, kAliveUp = 1, kAliveDead = 2 };

class SerialAliveLink {
 public:
  SerialAliveLink(LayerWorld* world, RoleFeed* feed) : world_(world), feed_(feed) {}
  ~SerialAliveLink();

  // Opens the line ("COM5,115200,N,8,1"); true when it is open (also when it
  // was already). Before the passes run.
  bool Open(const char* config);
  // Once no pass runs any more.
  void Close();
  bool open() const { return line_ >= 0; }

  uint16_t alive_state() const { return alive_state_.load(); }
  void StartSending();
  void StopSending();

  // One pass; the milliseconds until the next is due.
  uint32_t Pass();

 private:
  enum class Phase : uint8_t { kNone, kSending, kReceiving };
  void BuildFrame();
  uint32_t SendStep(uint32_t now);
  uint32_t ReceiveStep(uint32_t now);
  void Conclude(bool whole);
  uint32_t ReadFrameBytes(AliveFrame* got, uint32_t remaining);

  LayerWorld* world_;
  RoleFeed* feed_;
  int32_t line_ = -1;
  std::atomic<uint8_t> send_mode_{0};
  std::atomic<uint8_t> frame_pending_{1};
  std::atomic<uint16_t> alive_state_{kAliveNone};
  AliveFrame own_{};

  // The passes' own: the frame under way.
  Phase phase_ = Phase::kNone;
  AliveFrame got_{};
  uint32_t missing_ = kAliveFrameSize;    // of the partner's frame
  uint32_t remaining_ = kAliveFrameSize;  // of the own frame, sending
  uint32_t window_start_ = 0;
};

}  // namespace velmora
