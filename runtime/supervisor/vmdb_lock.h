#pragma once
// The one lock that keeps the workbench requests and the online change away
// from a running cycle. Taken with a bounded wait: polled every millisecond
// and given up after 3000 ms, so that neither side can stall the other.
#include <cstdint>

namespace velmora {

constexpr uint32_t kVmdbLockWaitMs = 3000;

// True when the lock was entered within the wait.
bool TakeVmdbLock();
void ReleaseVmdbLock();

// Scoped form of the two calls above.
class VmdbLockGuard {
 public:
  VmdbLockGuard() : held_(TakeVmdbLock()) {}
  ~VmdbLockGuard() {
    if (held_) ReleaseVmdbLock();
  }
  VmdbLockGuard(const VmdbLockGuard&) = delete;
  VmdbLockGuard& operator=(const VmdbLockGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace velmora
