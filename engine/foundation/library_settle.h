#pragma once
// A library file is copied for loading only once it has settled: once its
// last change lies a settle time behind. An update in place (an installer, a
// copy over the file, a transfer that resumes) writes one part and then the
// next; between two writes the file keeps its size and holds bytes that are
// neither the old library nor the new, and a look then finds the same stamps
// after the copy as before it: the loaded library would be damaged. Its
// change time (ctime) gives such a file away, and no writer can set it back:
// a writer that puts the modification time back still leaves it new.
//
// A file system that keeps whole seconds (FAT, ext2 with small inodes, some
// network mounts) stamps every change within a second with that second: a
// stamp with no nanoseconds may stand for any moment of its second, and
// writes within that second leave the stamps as they were.
//
// What this cannot see: an update held up between two of its writes for
// longer than the settle time (a slow writer, or a file system that flushes
// what was cut before the next write goes on), and a clock stepped between
// two writes.
#include <sys/stat.h>

#include <cstdint>

namespace velmora {

// How long a library file's last change must lie behind: 200 ms. Between two
// writes of one update lie microseconds, or the time a busy machine keeps the
// writer off the processor, a few time slices of some milliseconds each. The
// wait costs a start only right after an install, and once: what was
// installed together has settled together.
constexpr int64_t kLibrarySettleNs = 200'000'000;

// How many waits one load is given for the plug-in and the libraries it
// finds beside itself together before a file that goes on changing is
// refused: each is at most the settle time, so a load waits 1.2 s at most,
// however many libraries it reads. That is what a stamp of whole seconds
// needs at the most: a file changed at the start of a second, just before
// the load, is stamped with that second and settles 0.2 s after its end.
constexpr int kLibrarySettleWaits = 6;

// The clock of the wait: by default the system's wall clock, the clock the
// file's stamps are taken from, and a sleep of the calling thread.
class LibrarySettleClock {
 public:
  virtual ~LibrarySettleClock() = default;
  // Nanoseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t NowNs() = 0;
  virtual void SleepNs(int64_t ns) = 0;
};

// Test control: the clock of every wait from now on; null for the system's.
// Set while no library is being loaded.
void SetLibrarySettleClock(LibrarySettleClock* clock);

// Whether the file's size and its change and modification times (with
// nanoseconds) are as they were.
bool SameLibraryStamps(const struct stat& before, const struct stat& after);

enum class Settling { kSettled, kStillChanging, kUnreadable };

// Waits until the file open as `fd` has settled: neither its change nor its
// modification time lies within the settle time of now (either side: a time
// ahead of the clock by more was stamped before the clock was put back, and
// a change now would be stamped now), or its stamps stayed the same through
// waits of the settle time. A stamp with no nanoseconds is taken as its
// whole second: it is recent while any moment of that second is, and once
// the clock has reached that second, stamps that stay the same prove nothing
// (a write then is stamped the same). kSettled with the stamps in `stamps`;
// kStillChanging once `*waits_left` (counted down by each wait, shared by
// the files of one load) is spent; kUnreadable with errno set when the file
// cannot be looked at.
Settling AwaitSettledLibrary(int fd, struct stat* stamps, int* waits_left);

}  // namespace velmora
