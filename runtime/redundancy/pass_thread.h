#pragma once
// A thread of the controller that drives one of the layer's passes: it runs
// the pass, sleeps what the pass asks, and again, until it is stopped.
// Stopping never waits longer than the pass under way and its sleep.
#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/os_thread.h"

namespace velmora {

class PassThread {
 public:
  PassThread() = default;
  ~PassThread();
  PassThread(const PassThread&) = delete;
  PassThread& operator=(const PassThread&) = delete;

  // `pass` returns the milliseconds until it is due again.
  bool Start(std::function<uint32_t()> pass, int priority);
  void Stop();
  bool running() const { return started_; }

 private:
  static uint32_t Main(void* argument);

  std::function<uint32_t()> pass_;
  std::atomic<bool> stop_{false};
  ThreadHandle handle_{};
  bool started_ = false;
};

}  // namespace velmora
