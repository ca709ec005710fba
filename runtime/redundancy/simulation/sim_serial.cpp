/*
 * Carries bytes between the two ends of a serial line: Write puts them in flight, Deliver moves
 * them to the other end's inbox once the clock has passed the write, and Read takes them out.
 * Deliver also notes the arrival times from which quiet_for tells an end's silence. A cut loses
 * what is in flight but leaves the inbox readable.
 */
#include "redundancy/simulation/sim_serial.h"

#include <algorithm>

namespace velmora::sim {

namespace {
constexpr uint32_t kBurstGapMs = 20;
}  // namespace

uint32_t SimSerialCable::quiet_for(int end, uint32_t read_lag) const {
  const uint32_t now = *now_;
  // Within read_lag of a burst's start the silence before it still counts: last arrival 1000,
  // burst from 1500 and lag 50 give 530 at 1530.
  if (now - burst_from_[end] <= read_lag) return now - burst_before_[end];
  return now - arrived_at_[end];
}

int32_t SimSerialCable::Open(int end) {
  if (open_[end]) return -1;
  open_[end] = true;
  to_[end].inbox.clear();
  return end;
}

void SimSerialCable::Close(int end) { open_[end] = false; }

int32_t SimSerialCable::Read(int end, uint8_t* buffer, uint32_t length) {
  if (!open_[end]) return -1;
  std::deque<uint8_t>& in = to_[end].inbox;
  const size_t n = std::min<size_t>(length, in.size());
  std::copy_n(in.begin(), n, buffer);
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int32_t>(n);
}

int32_t SimSerialCable::Write(int end, const uint8_t* data, uint32_t length) {
  if (!open_[end]) return -1;
  Direction& d = to_[1 - end];
  if (cut_ != 0) return static_cast<int32_t>(length);  // gone down the cut cable
  const size_t used = d.flight.size() + d.inbox.size();
  const size_t n = std::min<size_t>(length, used >= kLineBytes ? 0 : kLineBytes - used);
  d.flight.insert(d.flight.end(), data, data + n);
  d.sent_at = *now_;
  return static_cast<int32_t>(n);
}

void SimSerialCable::SetCut(bool cut) {
  // Cuts are counted, so of two that overlap both must be lifted before the line carries again.
  cut_ += cut ? 1 : -1;
  if (cut_ != 0) {
    for (Direction& d : to_) d.flight.clear();
  } else {
    carries_since_ = *now_;
  }
}

void SimSerialCable::Deliver() {
  for (int end = 0; end < 2; ++end) {
    Direction& d = to_[end];
    if (d.flight.empty() || d.sent_at >= *now_) continue;
    // A line nobody has open drops what arrives.
    if (open_[end]) {
      d.inbox.insert(d.inbox.end(), d.flight.begin(), d.flight.end());
      // Must come before arrived_at_ is overwritten: its old value is the last arrival before this
      // burst.
      if (*now_ - arrived_at_[end] > kBurstGapMs) {
        burst_before_[end] = arrived_at_[end];
        burst_from_[end] = *now_;
      }
      arrived_at_[end] = *now_;
    }
    d.flight.clear();
  }
}

}  // namespace velmora::sim
