#pragma once
// The supervisor's process-wide state: one runtime per process. The pointers
// change only inside the application life cycle, which one lock serialises;
// the words read by other threads are atomics.
#include <atomic>
#include <cstdint>
#include <mutex>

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
  // Start, stop, warm start, online change and the operator's buttons run
  // one at a time, so two cycle threads or a freed VMDB in use cannot happen.
  // First in the lock order (vmdb_lock.h): taken before VmdbLock, never while
  // holding it; readers of the VMDB hold it too, so no stop frees the block
  // under them.
  std::recursive_mutex lifecycle;
};

RuntimeState& Runtime();

// The running application's image, or an empty view.
CodeImage RunningCode();

}  // namespace velmora
