#pragma once
// A function block of class SLOW whose calls the test holds: while the gate
// is closed, a call does not return (a block, or a function, that takes its
// time or never comes back). Register it with AddFbDllBlocks(&kHeldBlock, 1).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/block_handler.h"
#include "vm/block_registry.h"

namespace velmora {

class HeldBlock {
 public:
  static constexpr uint16_t kClass = 100;
  static constexpr char kName[] = "SLOW";

  // Holds the calls from now on.
  static void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // True once a call is held (within 10 s).
  static bool AwaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [] { return held_ > 0; });
  }
  static void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // Calls made so far, held ones included.
  static long Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  static int Handler(uint16_t command, Vmdb*, void*, void*, const uint16_t*) {
    if (command == kBlockInstanceDataSize) return 8;
    if (command != kBlockExecute) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [] { return !closed_; });
    --held_;
    return 0;
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool closed_ = false;
  static inline int held_ = 0;
  static inline long calls_ = 0;
};

inline const FbDllBlock kHeldBlock{HeldBlock::kName, &HeldBlock::Handler};

}  // namespace velmora
