// What the redundancy tests share: the layer's traces collected for a look,
// and a bounded wait on the threads the layer runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "trace_capture.h"

namespace velmora::redundancy_testing {

// A trace output: the layer's threads call it while the test reads.
inline void CollectTrace(const char* text) { testing_support::TraceCapture::Keep(text); }

inline void ClearTraces() { testing_support::TraceCapture::Clear(); }

// The traces equal to `text`.
inline int CountTraces(const std::string& text) {
  return static_cast<int>(testing_support::TraceCapture::Count(text));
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
