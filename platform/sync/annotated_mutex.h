#pragma once
// std::mutex as a lock clang's thread-safety analysis knows: the standard
// library's own mutex carries no annotations here, so data marked
// TSA_GUARDED_BY a std::mutex would go unchecked. Same behaviour, same cost.
#include <mutex>

#include "sync/thread_annotations.h"

namespace velmora {

class TSA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TSA_ACQUIRE() { mutex_.lock(); }
  void unlock() TSA_RELEASE() { mutex_.unlock(); }
  bool try_lock() TSA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The mutex itself, for MutexLock's condition waits only.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. A condition variable waits with wait_lock():
// the wait lets the mutex go and takes it again before it returns, so to the
// analysis the lock stays held throughout.
class TSA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TSA_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() TSA_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the scope ends, and takes it again.
  void Unlock() TSA_RELEASE() { lock_.unlock(); }
  void Lock() TSA_ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& wait_lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velmora
