/*
 * Holds the process-wide runtime state and the operator's view of the application, each built on
 * first use. A start publishes name, cycle count and stopped flag, the cycle thread refreshes the
 * last two, and a clear withdraws them. Readers take no lock: a sequence number guards the name,
 * and the loaded flag decides whether the other values count.
 */
#include "supervisor/runtime_state.h"

#include <cstdio>
#include <cstring>

#include "foundation/code_image.h"

namespace velmora {
RuntimeState& Runtime() {
  static RuntimeState state;
  return state;
}

CodeImage RunningCode() {
  const RuntimeState& rt = Runtime();
  return CodeImage{rt.code.load(), rt.code.load() != nullptr ? rt.code_size.load() : 0u};
}

ApplicationView& OperatorView() {
  static ApplicationView view;
  return view;
}

void ApplicationView::Publish(const char* name, uint32_t cycles, bool stopped) {
  char text[kNameWords * sizeof(uint64_t)] = {};
  // Cut to 15 characters, so the 16 bytes of the two words always end in a NUL.
  std::snprintf(text, sizeof text, "%.15s", name != nullptr ? name : "");
  const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  // Each word released, each read acquired: a reader that sees a new word
  // sees the odd sequence before it (no fences, which ThreadSanitizer does
  // not follow).
  for (size_t i = 0; i < kNameWords; ++i) {
    uint64_t word = 0;
    std::memcpy(&word, text + i * sizeof word, sizeof word);
    name_[i].store(word, std::memory_order_release);
  }
  sequence_.store(sequence + 2, std::memory_order_release);
  PublishCycle(cycles, stopped);
  // Raised only after name and cycle values are stored, so a reader that sees it set finds them in
  // place.
  loaded_.store(true);
  changes_.fetch_add(1);
}

void ApplicationView::PublishCycle(uint32_t cycles, bool stopped) {
  cycles_.store(cycles, std::memory_order_relaxed);
  // The exchange returns the old flag, so only a flip counts: false, true, true adds one.
  if (stopped_.exchange(stopped, std::memory_order_relaxed) != stopped) changes_.fetch_add(1);
}

void ApplicationView::Clear() {
  loaded_.store(false);
  PublishCycle(0, false);
  changes_.fetch_add(1);
}

void ApplicationView::Name(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return;
  if (!loaded_.load()) {
    std::snprintf(buffer, size, "%s", "No Task");
    return;
  }
  char text[kNameWords * sizeof(uint64_t)];
  for (;;) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    for (size_t i = 0; i < kNameWords; ++i) {
      const uint64_t word = name_[i].load(std::memory_order_acquire);
      std::memcpy(text + i * sizeof word, &word, sizeof word);
    }
    // Accepted only if even and unchanged: 4 before and 5 after means a write began, so the words
    // may be mixed and are read again.
    if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) break;
  }
  text[sizeof text - 1] = '\0';
  std::snprintf(buffer, size, "%s", text);
}

uint32_t ApplicationView::Cycles() const { return loaded_.load() ? cycles_.load(std::memory_order_relaxed) : 0; }

uint32_t ApplicationView::Changes() const { return changes_.load(); }

bool ApplicationView::Stopped() const { return loaded_.load() && stopped_.load(std::memory_order_relaxed); }

}  // namespace velmora
