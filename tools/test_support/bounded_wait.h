#pragma once
// Test support: the one bounded wait for a condition that other threads or
// processes make true. The bound is generous (a loaded CI machine may be
// slow); a test asserts the outcome, never how long it took.
#include <chrono>
#include <functional>
#include <thread>

namespace velmora::testing_support {

// True once `done` holds, checked every `poll`; false when `bound` passed first.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace velmora::testing_support
