#pragma once
// The trace texts written while a capture lives, for a test to read: from
// whichever threads trace (the cycle thread, a server thread, a driver's),
// each text kept as it was sent. The output in place before is put back at
// the capture's end. One capture at a time, as there is one trace output.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/trace_print.h"

namespace velmora::testing_support {

class TraceCapture {
 public:
  TraceCapture() : before_(GetTraceOutput()) {
    Clear();
    SetTraceOutput(&Keep);
  }
  ~TraceCapture() { SetTraceOutput(before_); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The trace output itself, for a test that installs it by hand.
  static void Keep(const char* text) {
    std::lock_guard<std::mutex> hold(Lock());
    Texts().emplace_back(text);
  }
  static void Clear() {
    std::lock_guard<std::mutex> hold(Lock());
    Texts().clear();
  }
  // Every text kept, one after the other.
  static std::string All() {
    std::lock_guard<std::mutex> hold(Lock());
    std::string all;
    for (const std::string& text : Texts()) all += text;
    return all;
  }
  // All, and from now on nothing.
  static std::string Take() {
    std::string all = All();
    Clear();
    return all;
  }
  // The texts equal to `text`.
  static long Count(const std::string& text) {
    std::lock_guard<std::mutex> hold(Lock());
    return std::count(Texts().begin(), Texts().end(), text);
  }
  // Whether a text holds `part`.
  static bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(Lock());
    return std::any_of(Texts().begin(), Texts().end(),
                       [&](const std::string& text) { return text.find(part) != std::string::npos; });
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Texts() {
    static std::vector<std::string> texts;
    return texts;
  }

  TraceOutput before_;
};

}  // namespace velmora::testing_support
