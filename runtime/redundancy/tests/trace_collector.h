// What the redundancy tests share: the layer's traces collected for a look,
// and a bounded wait on the threads the layer runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::redundancy_testing {

inline std::mutex traces_lock;
inline std::vector<std::string> traces;

// A trace output: the layer's threads call it while the test reads.
inline void CollectTrace(const char* text) {
  std::lock_guard<std::mutex> hold(traces_lock);
  traces.emplace_back(text);
}

inline void ClearTraces() {
  std::lock_guard<std::mutex> hold(traces_lock);
  traces.clear();
}

inline int CountTraces(const std::string& text) {
  std::lock_guard<std::mutex> hold(traces_lock);
  return static_cast<int>(std::count(traces.begin(), traces.end(), text));
}

inline bool Traced(const std::string& text) { return CountTraces(text) > 0; }

inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velmora::redundancy_testing
