#pragma once
// Refusals of outside peers as trace lines, one line for each refusal, not
// one for each time a peer retries it. A refusal is known by its key (what
// was refused, and from whom): once traced, the same key is only counted for
// the quiet time that follows, and the next line of that key after it tells
// how many went untraced. At most kMaxKeys different refusals are traced in a
// quiet time; beyond them (a peer that varies its name, its address) the
// refusals are counted and the count told with the next line traced. Shared
// by the services that turn peers away (the OPC UA server and its trust
// list, the workbench's file service, the event server's places given up to
// newcomers), so it knows none of them.
//
// Any thread; the clock is the caller's (milliseconds of a monotonic clock
// where it has one), so that tests drive it. A clock that goes back (a wall
// clock set back, a tick that wrapped) starts every quiet time afresh from
// the new time: a line may come one quiet time late, never a line too many.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/annotated_mutex.h"

namespace velmora {

class RefusalTrace {
 public:
  static constexpr int64_t kQuietTimeMs = 60000;
  static constexpr size_t kMaxKeys = 32;

  // `others` names the lines of other keys in their count ("[3 other
  // refusals not traced]"), for a user whose lines are not refusals.
  explicit RefusalTrace(const char* others = "refusals") : others_(others) {}

  // Traces `line` (one line, without its end) unless `key` was traced less
  // than the quiet time before `nowMs`, or kMaxKeys others were. True when
  // traced.
  bool trace(const std::string& key, const std::string& line, int64_t nowMs) TSA_EXCLUDES(lock_);

 private:
  struct Told {
    std::string key;
    int64_t atMs = 0;
    uint64_t untold = 0;  // of this key since it was traced
  };
  // The entry of the key, else a new one (`made`), or none when every entry
  // is taken by a key still quiet.
  Told* entryFor(const std::string& key, int64_t nowMs, bool* made) TSA_REQUIRES(lock_);

  const char* const others_;
  Mutex lock_;  // taken alone
  std::vector<Told> told_ TSA_GUARDED_BY(lock_);
  uint64_t othersUntold_ TSA_GUARDED_BY(lock_) = 0;  // of keys that found no entry, and of entries given up
};

}  // namespace velmora
