#include "headless_state_line.h"

namespace velmora {

std::optional<std::string> HeadlessStateLine::Next(const HeadlessState& state, Clock::time_point now) {
  const std::string what = std::string(state.running ? "running " : state.stopped ? "stopped " : "idle ") + state.name;
  // Only a running application has news without a change: its cycle count.
  const bool repeat = state.running && now - shown_at_ >= kRepeatAfter;
  if (what == shown_ && state.changes == shown_changes_ && !repeat) return std::nullopt;
  shown_ = what;
  shown_changes_ = state.changes;
  shown_at_ = now;
  if (!state.running) return what;
  return what + ", " + std::to_string(state.cycles) + " cycles";
}

}  // namespace velmora
