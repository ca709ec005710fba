#include "redundancy/pass_thread.h"

#include <utility>

namespace velmora {
namespace {

// A long pause a pass asks for is slept in pieces, so that a stop is seen.
constexpr uint32_t kSleepPieceMs = 10;

}  // namespace

PassThread::~PassThread() { Stop(); }

uint32_t PassThread::Main(void* argument) {
  auto* self = static_cast<PassThread*>(argument);
  while (!self->stop_.load()) {
    uint32_t wait = self->pass_();
    // A pass that goes on at once still gives up the processor.
    if (wait == 0) SleepMs(0);
    while (wait > 0 && !self->stop_.load()) {
      const uint32_t piece = wait < kSleepPieceMs ? wait : kSleepPieceMs;
      SleepMs(piece);
      wait -= piece;
    }
  }
  return 0;
}

bool PassThread::Start(std::function<uint32_t()> pass, int priority) {
  if (started_) return true;
  pass_ = std::move(pass);
  stop_ = false;
  started_ = StartJoinableThread(&PassThread::Main, this, priority, &handle_);
  return started_;
}

void PassThread::Stop() {
  if (!started_) return;
  stop_ = true;
  JoinThread(handle_);
  started_ = false;
}

}  // namespace velmora
