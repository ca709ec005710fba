#pragma once
// The lock of a driver object: the slot I/O driver's entry holds one around
// open, close and exchange, and the serial I/O driver one per port master.
// It is re-entrant, so a call that comes back into the same driver on the
// thread that holds the lock does not deadlock.
//
// Lock order: the slot I/O driver's lock first, then a port master's.
#include <mutex>

namespace velmora::vada {

class DriverLock {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
};

using DriverLockGuard = std::lock_guard<DriverLock>;

}  // namespace velmora::vada
