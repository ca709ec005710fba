#include "foundation/library_settle.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "foundation/os_clock.h"
#include "foundation/os_thread.h"

namespace velmora {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
static_assert(kLibrarySettleNs < kNsPerSecond, "StillToWait() compares seconds first");

// The file's stamps are the kernel's wall clock; the engine's wall clock
// (os_clock.h) is the application's, which tests freeze.
class SystemClock final : public LibrarySettleClock {
 public:
  int64_t NowNs() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
  }
  void SleepNs(int64_t ns) override { SleepUntilNs(ClockMonotonicNs() + ns); }
};

SystemClock system_clock;
std::atomic<LibrarySettleClock*> settle_clock{&system_clock};

// How much longer the file must stay as it is for `stamp` to lie the settle
// time behind `now`, when `quiet` is how long its stamps have stayed the
// same; 0 when it does already, or when it lies so far ahead of the clock
// that it was stamped before the clock was put back. Seconds are compared
// first: a stamp far out (a year 9999 that a tool set) has no nanoseconds in
// 64 bits.
int64_t StillToWait(const timespec& stamp, int64_t now, int64_t quiet) {
  const int64_t now_seconds = now / kNsPerSecond;
  if (stamp.tv_sec < now_seconds - 1 || stamp.tv_sec > now_seconds + 1) return 0;
  const int64_t first = static_cast<int64_t>(stamp.tv_sec) * kNsPerSecond + stamp.tv_nsec;
  // No nanoseconds: a file system of whole seconds, whose stamp stands for
  // any moment up to the end of its second.
  const bool whole_second = stamp.tv_nsec == 0;
  const int64_t last = whole_second ? first + kNsPerSecond : first;
  if (now - last >= kLibrarySettleNs || first - now >= kLibrarySettleNs) return 0;
  // A change during the waits is stamped anew, unless the stamp is a whole
  // second the clock has reached: a change within it is stamped the same.
  const int64_t proven = whole_second && now >= first ? 0 : quiet;
  return kLibrarySettleNs - std::max(now - last, proven);
}

}  // namespace

void SetLibrarySettleClock(LibrarySettleClock* clock) { settle_clock.store(clock != nullptr ? clock : &system_clock); }

bool SameLibraryStamps(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

Settling AwaitSettledLibrary(int fd, struct stat* stamps, int* waits_left) {
  if (::fstat(fd, stamps) != 0) return Settling::kUnreadable;
  LibrarySettleClock& clock = *settle_clock.load();
  // How long the stamps have stayed the same through the waits: what tells a
  // file whose stamps lie just ahead of the clock.
  int64_t quiet = 0;
  for (;;) {
    const int64_t now = clock.NowNs();
    int64_t left = 0;
    for (const timespec& stamp : {stamps->st_ctim, stamps->st_mtim}) {
      left = std::max(left, StillToWait(stamp, now, quiet));
    }
    if (left <= 0) return Settling::kSettled;
    if (*waits_left <= 0) return Settling::kStillChanging;
    --*waits_left;
    const int64_t wait = std::min(left, kLibrarySettleNs);
    clock.SleepNs(wait);
    quiet += wait;
    struct stat next{};
    if (::fstat(fd, &next) != 0) return Settling::kUnreadable;
    if (!SameLibraryStamps(*stamps, next)) {
      *stamps = next;
      quiet = 0;
    }
  }
}

}  // namespace velmora
