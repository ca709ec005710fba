#pragma once
// The Start and Stop buttons' work, off the window's thread. A stop waits for
// the application's cycle (seconds for a slow one, up to the stop's limit for
// one that does not come back) and a start opens the application's drivers:
// the window goes on repainting and taking Terminate and the terminate
// message meanwhile. One operation at a time.
//
// Threading: Run, Wait and the destructor on the window's thread only; the
// operation runs on a thread of its own.
#include <atomic>
#include <thread>

namespace velmora {

class LifeCycleJob {
 public:
  LifeCycleJob() = default;
  ~LifeCycleJob() { Wait(); }
  LifeCycleJob(const LifeCycleJob&) = delete;
  LifeCycleJob& operator=(const LifeCycleJob&) = delete;

  // Starts `operation`, named `name`, on its own thread; false, with nothing
  // started, while an earlier one still runs.
  bool Run(const char* name, void (*operation)());
  // The running operation's name; null when none runs.
  const char* running() const { return running_.load(); }
  // Returns once the operation that runs, if any, has ended.
  void Wait();

 private:
  std::atomic<const char*> running_{nullptr};
  std::thread thread_;
};

}  // namespace velmora
