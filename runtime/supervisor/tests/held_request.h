#pragma once
// A life-cycle request that the owner runs until the test lets it go, so
// that a test can hold the owner while it posts, looks and reads. It lets go
// by itself after 30 s, so that a failing test still ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "supervisor/lifecycle_owner.h"

namespace velmora {

class HeldRequest {
 public:
  // `on_begin` runs on the owner as the request begins.
  explicit HeldRequest(LifeCycleKind kind = LifeCycleKind::kTakeOver, std::function<void()> on_begin = nullptr)
      : state_(std::make_shared<State>()), call_(Work(kind, state_, std::move(on_begin))) {}
  ~HeldRequest() { Release(); }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

  // Waits (at most 10 s) until the owner runs it.
  bool AwaitBegun() {
    std::unique_lock<std::mutex> hold(state_->lock);
    return state_->changed.wait_for(hold, std::chrono::seconds(10), [&] { return state_->began; });
  }
  bool Begun() {
    const std::lock_guard<std::mutex> hold(state_->lock);
    return state_->began;
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> hold(state_->lock);
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  // Its answer: 0 once it ran.
  uint16_t Wait() { return call_.Wait(); }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool began = false;
    bool released = false;
  };

  static LifeCycleWork Work(LifeCycleKind kind, const std::shared_ptr<State>& state, std::function<void()> on_begin) {
    LifeCycleWork work;
    work.kind = kind;
    work.what = "Held request";
    work.run = [state, on_begin = std::move(on_begin)]() -> uint16_t {
      if (on_begin) on_begin();
      std::unique_lock<std::mutex> hold(state->lock);
      state->began = true;
      state->changed.notify_all();
      state->changed.wait_for(hold, std::chrono::seconds(30), [&] { return state->released; });
      return 0;
    };
    return work;
  }

  std::shared_ptr<State> state_;
  LifeCycleCall call_;
};

// Runs a request that does nothing and waits for it: once it is answered,
// the owner has passed every request posted before it.
inline uint16_t PassTheOwner() {
  LifeCycleWork work;
  work.kind = LifeCycleKind::kTakeOver;
  work.what = "Nothing";
  work.run = [] { return uint16_t{0}; };
  return RunLifeCycle(std::move(work));
}

}  // namespace velmora
