#pragma once
// The serial alive cable of a simulated pair: a byte stream each way, as two
// ptys joined by a relay give it. What one end writes the other can read
// from the next millisecond on; a line's buffer holds kLineBytes, and a
// writer whose line is full writes nothing more. A cut cable loses what is
// written while it is cut, and what was on its way.
#include <cstdint>
#include <deque>

namespace velmora::sim {

class SimSerialCable {
 public:
  static constexpr uint32_t kLineBytes = 4096;
  explicit SimSerialCable(const uint32_t* now) : now_(now) {}

  // An end (0 or 1) opened by its unit's process; -1 when it is open already.
  int32_t Open(int end);
  void Close(int end);
  int32_t Read(int end, uint8_t* buffer, uint32_t length);
  int32_t Write(int end, const uint8_t* data, uint32_t length);
  void SetCut(bool cut);
  bool carries() const { return cut_ == 0; }
  // Since when the cable has carried without a break.
  uint32_t carries_since() const { return carries_since_; }
  // How long nothing has reached an end, as a reader that may not have read
  // what came in the last `read_lag` ms yet can know it.
  uint32_t quiet_for(int end, uint32_t read_lag) const;
  // What the cable carries up to now.
  void Deliver();

 private:
  struct Direction {
    std::deque<uint8_t> flight;
    uint32_t sent_at = 0;
    std::deque<uint8_t> inbox;  // at the far end, not yet read
  };
  const uint32_t* now_;
  bool open_[2] = {};
  int cut_ = 0;
  uint32_t carries_since_ = 0;
  // Bytes come in bursts (a frame, or its parts): the last arrival, the
  // first of its burst, and the last of the burst before.
  uint32_t arrived_at_[2] = {};
  uint32_t burst_from_[2] = {};
  uint32_t burst_before_[2] = {};
  Direction to_[2];  // to_[k]: towards end k
};

}  // namespace velmora::sim
