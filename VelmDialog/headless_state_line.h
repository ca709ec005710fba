#pragma once
// The headless program's stand-in for the window's General page: one line on
// standard error when the state or the application changes, and, while an
// application runs, its cycle count now and then. A service log keeps every
// line, so an unchanged state is not repeated more often than once a minute.
// A change is told by the runtime's count of changes, not by the state read
// at a poll: a stop and a start between two polls read as the same state,
// and are a change all the same.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct HeadlessState {
  // "No Task" when no application is loaded, as the window shows it.
  std::string name;
  // Loaded, and its cycle thread runs its programs.
  bool running = false;
  // Loaded and its cycle thread turns, but it runs no program: it misses a
  // block, a function or a driver, or it halted itself.
  bool stopped = false;
  uint32_t cycles = 0;
  // The operator's view's count of changes (runtime_main.h); any other
  // value than at the last line is a change.
  uint32_t changes = 0;
};

class HeadlessStateLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRepeatAfter{60};

  // The line to print at `now` (without "Velmora: " and the line end), or
  // nothing: "running NAME, N cycles", "stopped NAME" or "idle No Task". The
  // caller's clock: tests give it the times they mean.
  std::optional<std::string> Next(const HeadlessState& state, Clock::time_point now);

 private:
  std::string shown_;  // the last line's state and name
  std::optional<uint32_t> shown_changes_;  // the count the last line told
  Clock::time_point shown_at_{};
};

}  // namespace velmora
