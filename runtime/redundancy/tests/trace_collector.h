// What the redundancy tests share: the layer's traces collected for a look,
// and a bounded wait on the threads the layer runs.
#pragma once

#include <string>

#include "bounded_wait.h"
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

using testing_support::WaitFor;

}  // namespace velmora::redundancy_testing
