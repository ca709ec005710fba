#pragma once
// The lock of a driver object: the slot I/O driver's entry holds one around
// open, close and exchange, and the serial I/O driver one per port master.
// It is re-entrant, so a call that comes back into the same driver on the
// thread that holds the lock does not deadlock.
//
// Lock order: the slot I/O driver's lock first, then a port master's.
#include <mutex>

#include "sync/thread_annotations.h"

namespace velmora::vada {

class TSA_CAPABILITY("mutex") DriverLock {
 public:
  void Lock() TSA_ACQUIRE() { mutex_.lock(); }
  void Unlock() TSA_RELEASE() { mutex_.unlock(); }
  // For std::unique_lock.
  void lock() TSA_ACQUIRE() { Lock(); }
  void unlock() TSA_RELEASE() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a DriverLock for its scope.
class TSA_SCOPED_CAPABILITY DriverLockGuard {
 public:
  explicit DriverLockGuard(DriverLock& lock) TSA_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~DriverLockGuard() TSA_RELEASE() { lock_.Unlock(); }
  DriverLockGuard(const DriverLockGuard&) = delete;
  DriverLockGuard& operator=(const DriverLockGuard&) = delete;

 private:
  DriverLock& lock_;
};

}  // namespace velmora::vada
