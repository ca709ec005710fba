#include "foundation/refusal_trace.h"

#include "foundation/trace_print.h"

namespace velmora {

namespace {

bool Quiet(int64_t atMs, int64_t nowMs) { return nowMs - atMs < RefusalTrace::kQuietTimeMs; }

std::string UntoldText(uint64_t same, uint64_t others, const char* what) {
  std::string text;
  if (same > 0) text += " [" + std::to_string(same) + " more like it not traced]";
  if (others > 0) text += " [" + std::to_string(others) + " other " + what + " not traced]";
  return text;
}

}  // namespace

RefusalTrace::Told* RefusalTrace::entryFor(const std::string& key, int64_t nowMs, bool* made) {
  *made = false;
  Told* oldest = nullptr;
  for (Told& entry : told_) {
    // A clock set back: no entry's quiet time may last longer than one from
    // now on, or the entries would hold every place until the clock caught up.
    if (nowMs < entry.atMs) entry.atMs = nowMs;
    if (entry.key == key) return &entry;
    if (!Quiet(entry.atMs, nowMs) && (!oldest || entry.atMs < oldest->atMs)) oldest = &entry;
  }
  if (told_.size() < kMaxKeys) {
    *made = true;
    return &told_.emplace_back(Told{key, nowMs, 0});
  }
  if (!oldest) return nullptr;
  *made = true;
  // Its count is not lost: it is told as others'.
  othersUntold_ += oldest->untold;
  *oldest = Told{key, nowMs, 0};
  return oldest;
}

bool RefusalTrace::trace(const std::string& key, const std::string& line, int64_t nowMs) {
  std::string untold;
  {
    MutexLock hold(lock_);
    bool made = false;
    Told* entry = entryFor(key, nowMs, &made);
    if (!entry) {
      ++othersUntold_;
      return false;
    }
    if (!made && Quiet(entry->atMs, nowMs)) {
      ++entry->untold;
      return false;
    }
    untold = UntoldText(entry->untold, othersUntold_, others_);
    entry->atMs = nowMs;
    entry->untold = 0;
    othersUntold_ = 0;
  }
  // Outside the lock: the trace output may take its time.
  TracePrint("%s%s\n", line.c_str(), untold.c_str());
  return true;
}

}  // namespace velmora
