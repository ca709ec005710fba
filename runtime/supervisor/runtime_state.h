#pragma once
// The supervisor's process-wide state: one runtime per process. The pointers
// change only on the application life cycle's owner (lifecycle_owner.h); the
// words read by other threads are atomics.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora {

struct Vmdb;
struct EventServer;
struct CodeImage;

enum AppRunStateValue : uint16_t { kAppNoCycle = 0, kAppRunning = 1, kAppStopRequested = 2 };

// How long a stop waits for the cycle thread to end (stop_wait.h): until it
// has, or, for a stop the operator asked for, no longer than a bound.
enum class StopWait { kUntilEnded, kOrGiveUp };

struct RuntimeState {
  std::atomic<Vmdb*> vmdb{nullptr};            // the running application's VMDB
  std::atomic<const uint8_t*> code{nullptr};   // the locked code image
  std::atomic<uint32_t> code_size{0};
  EventServer* event_server = nullptr;
  std::atomic<uint16_t> app_run_state{kAppNoCycle};
  std::atomic<uint32_t> terminate_flag{0};
  // 0 standard; 1 redundancy main, 2 backup only with the layer switched on
  // (tests), read by the operator display and the cycle thread.
  std::atomic<uint32_t> runtime_mode{0};
};

// What the operator's display shows of the application, published where it
// changes (the name by the start that starts the cycle thread and by the
// release of the VMDB, the cycle count and whether programs run by the cycle
// thread after each cycle) and read without any lock: no display waits
// behind a start or a stop that a driver holds up.
class ApplicationView {
 public:
  // One writer at a time: Publish and Clear come from the life-cycle owner,
  // before the cycle thread starts and after it has ended, and PublishCycle
  // from the cycle thread in between.
  void Publish(const char* name, uint32_t cycles, bool stopped);
  void PublishCycle(uint32_t cycles, bool stopped);
  void Clear();

  // "No Task" without an application, as the display shows it.
  void Name(char* buffer, size_t size) const;
  uint32_t Cycles() const;
  bool Stopped() const;
  // Counts each Publish, Clear and change of Stopped(), wrapping; for a
  // reader that polls, so that a change that came back to the same state
  // between two reads still shows.
  uint32_t Changes() const;

 private:
  static constexpr size_t kNameWords = 2;  // 15 characters and the NUL
  // Odd while the name is being written: a reader that met a write reads again.
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> name_[kNameWords] = {};
  std::atomic<bool> loaded_{false};
  std::atomic<uint32_t> cycles_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<uint32_t> changes_{0};
};

ApplicationView& OperatorView();

RuntimeState& Runtime();

// The running application's image, or an empty view.
CodeImage RunningCode();

}  // namespace velmora
