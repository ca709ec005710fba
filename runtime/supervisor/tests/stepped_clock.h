#pragma once
// A cycle clock that stands still until the test moves it (Advance), so that
// waits of 3000 ms pass at once and durations come out exact. A sleep of the
// cycle thread pauses a real millisecond and then finds the clock at its
// deadline. A wait for the VMDB lock either looks again every real
// millisecond (to see the clock moved) or, `untimed`, ends only when the lock
// is released: a waiter that goes on then was woken by the release, not by
// time passing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "supervisor/cycle_clock.h"

namespace velmora {

class SteppedClock final : public CycleClock {
 public:
  static constexpr int64_t kStart = 1000000000000;
  static constexpr int64_t kMs = 1000000;

  int64_t NowNs() override {
    reads.fetch_add(1);
    return now_.load();
  }
  void SleepUntilNs(int64_t deadline_ns) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t now = now_.load();
    while (now < deadline_ns && !now_.compare_exchange_weak(now, deadline_ns)) {
    }
  }
  void WaitUntilNs(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                   int64_t deadline_ns) override {
    last_deadline.store(deadline_ns);
    waits.fetch_add(1);
    if (untimed.load()) {
      changed.wait(lock);
    } else {
      changed.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  void Advance(int64_t ns) { now_.fetch_add(ns); }

  // Every NowNs counts: a test where one thread alone reads the clock tells
  // from it how often that thread has looked.
  std::atomic<long> reads{0};
  std::atomic<bool> untimed{false};
  std::atomic<int> waits{0};
  std::atomic<int64_t> last_deadline{0};

 private:
  std::atomic<int64_t> now_{kStart};
};

// Puts the clock in for one scope; the cycle thread must not run past it.
class UseClock {
 public:
  explicit UseClock(CycleClock* clock) { SetCycleClock(clock); }
  ~UseClock() { SetCycleClock(nullptr); }
  UseClock(const UseClock&) = delete;
  UseClock& operator=(const UseClock&) = delete;
};

}  // namespace velmora
