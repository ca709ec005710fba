#include "foundation/library_settle.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "foundation/os_clock.h"
#include "foundation/os_thread.h"

namespace velmora {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
static_assert(kLibrarySettleNs < kNsPerSecond, "Recent() compares seconds first");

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

// How long ago `stamp` lies (ahead of the clock: below 0) when that is less
// than the settle time either side; false otherwise. Seconds are compared
// first: a stamp far out (a year 9999 that a tool set) has no nanoseconds in
// 64 bits.
bool Recent(const timespec& stamp, int64_t now, int64_t* ago) {
  const int64_t now_seconds = now / kNsPerSecond;
  if (stamp.tv_sec < now_seconds - 1 || stamp.tv_sec > now_seconds + 1) return false;
  *ago = now - (static_cast<int64_t>(stamp.tv_sec) * kNsPerSecond + stamp.tv_nsec);
  return *ago < kLibrarySettleNs && *ago > -kLibrarySettleNs;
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
    // Since the youngest recent stamp, 0 for one ahead of the clock.
    int64_t since = kLibrarySettleNs;
    for (const timespec& stamp : {stamps->st_ctim, stamps->st_mtim}) {
      if (int64_t ago = 0; Recent(stamp, now, &ago)) since = std::min(since, std::max<int64_t>(ago, 0));
    }
    const int64_t settled = std::max(since, quiet);
    if (settled >= kLibrarySettleNs) return Settling::kSettled;
    if (*waits_left <= 0) return Settling::kStillChanging;
    --*waits_left;
    clock.SleepNs(kLibrarySettleNs - settled);
    quiet += kLibrarySettleNs - settled;
    struct stat next{};
    if (::fstat(fd, &next) != 0) return Settling::kUnreadable;
    if (!SameLibraryStamps(*stamps, next)) {
      *stamps = next;
      quiet = 0;
    }
  }
}

}  // namespace velmora
