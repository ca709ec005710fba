#pragma once
// A time limit for the application code that runs on the calling thread
// while the object lives (the end program of a stop runs on the stopping
// thread, not on the cycle thread): once the limit has passed on the cycle
// clock, the running program is ended at its next backward jump or call
// (program_interrupt.h), and `why` ends its trace. A watcher thread keeps the
// time; the object's end stops it and takes back the interrupt it raised.
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "sync/annotated_mutex.h"

namespace velmora {

class ProgramDeadline {
 public:
  ProgramDeadline(uint32_t limit_ms, const char* why);
  ~ProgramDeadline();
  ProgramDeadline(const ProgramDeadline&) = delete;
  ProgramDeadline& operator=(const ProgramDeadline&) = delete;

 private:
  void Watch(int64_t deadline_ns, const char* why);

  // Guards done_ and raised_; nothing else is taken while it is held.
  Mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ TSA_GUARDED_BY(mutex_) = false;
  bool raised_ TSA_GUARDED_BY(mutex_) = false;
  std::thread watcher_;  // last: started once the fields above exist
};

}  // namespace velmora
