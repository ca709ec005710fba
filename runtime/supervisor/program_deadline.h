#pragma once
// A time limit for the application code that runs on the calling thread
// while the object lives (the end program of a stop runs on the stopping
// thread, not on the cycle thread): once the limit has passed on the cycle
// clock, the running program is ended at its next backward jump or call
// (program_interrupt.h). A watcher thread keeps the time; the object's end
// stops it and takes back the interrupt it raised.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velmora {

class ProgramDeadline {
 public:
  explicit ProgramDeadline(uint32_t limit_ms);
  ~ProgramDeadline();
  ProgramDeadline(const ProgramDeadline&) = delete;
  ProgramDeadline& operator=(const ProgramDeadline&) = delete;

 private:
  void Watch(int64_t deadline_ns);

  // Guards done_ and raised_; nothing else is taken while it is held.
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool raised_ = false;
  std::thread watcher_;  // last: started once the fields above exist
};

}  // namespace velmora
