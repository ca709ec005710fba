// A library file changed a moment ago may be in the middle of an update: a
// page of it zeros, its size the same, and the same stamps before and after
// a copy. It is waited for until its last change lies the settle time behind,
// and a file that goes on changing is refused. The waits run on a clock the
// test drives, the file's stamps are the kernel's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_answer.h"
#include "foundation/library_file.h"
#include "foundation/library_settle.h"
#include "memory_files.h"
#include "os_test_support.h"

namespace velmora {
namespace {

constexpr int64_t kMs = 1'000'000;

int64_t Ns(const timespec& at) { return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

int64_t ChangedNs(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return Ns(info.st_ctim);
}

// `bytes` written over the file in place, as an update does, with a change
// time of its own: on a file system whose clock ticks coarsely the write is
// made again until the time moved.
void WriteInPlace(const std::string& path, const std::string& bytes) {
  const int64_t before = ChangedNs(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  for (int attempt = 0; attempt < 100 && ChangedNs(path) == before; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
}

// The clock of the waits: it stands still until the loader sleeps, and a
// sleep moves it on and lets the file's writer act.
class DrivenClock final : public LibrarySettleClock {
 public:
  int64_t now = 0;
  std::vector<int64_t> sleeps;
  std::function<void(DrivenClock*)> during_wait;

  int64_t NowNs() override { return now; }
  void SleepNs(int64_t ns) override {
    sleeps.push_back(ns);
    now += ns;
    if (during_wait) during_wait(this);
  }
};

struct Settle {
  std::string path;
  std::string bytes;    // the library as built
  std::string damaged;  // a page of it zeros, as between two writes of an update
};

// What the load answered, run in a child (a damaged copy may crash the
// loader): "loaded", "loaded damaged" when the copy is not the library as
// built, or "refused: " and why; then the waits, in milliseconds.
std::string LoadAfterWaits(const Settle& file, const std::function<void(DrivenClock*)>& begin) {
  return AnswerInChild([&] {
    DrivenClock clock;
    begin(&clock);
    SetLibrarySettleClock(&clock);
    std::string why;
    void* library = OpenLibrary(file.path, &why);
    std::string answer = library == nullptr ? "refused: " + why
                         : MemoryFileBytes("Vada_Settle.dll") == file.bytes ? "loaded"
                                                                            : "loaded damaged";
    answer += "; waits";
    for (const int64_t ns : clock.sleeps) answer.append(" ").append(std::to_string(ns / kMs));
    return answer;
  });
}

TEST(LibrarySettle, AFileChangedAMomentAgoIsWaitedForAndOneThatGoesOnChangingIsRefused) {
  OsScratchDir dir;
  Settle file{dir / "Vada_Settle.dll", OsReadText(VELMORA_TEST_IO_DRIVER), ""};
  ASSERT_GT(file.bytes.size(), 3 * 4096u);
  file.damaged = file.bytes;
  file.damaged.replace(file.bytes.size() / 2, 4096, 4096, '\0');
  // Its modification time set to `seconds` (as a tool that keeps times
  // does), which sets its change time to now; the clock 10 ms later.
  const auto modified_10_ms_ago = [&](time_t seconds) {
    return [&, seconds](DrivenClock* c) {
      const timespec times[2] = {{seconds, 0}, {seconds, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, file.path.c_str(), times, 0), 0);
      c->now = ChangedNs(file.path) + 10 * kMs;
    };
  };
  struct Case {
    const char* what;
    const std::string& first;  // what the file holds at the first look
    std::function<void(DrivenClock*)> begin;
    std::string answer;
  } cases[] = {
      {"changed long ago", file.bytes, [&](DrivenClock* c) { c->now = ChangedNs(file.path) + 1000 * kMs; },
       "loaded; waits"},
      {"changed 10 ms ago", file.bytes, [&](DrivenClock* c) { c->now = ChangedNs(file.path) + 10 * kMs; },
       "loaded; waits 190"},
      {"changed 10 ms ago, its modification time put back", file.bytes, modified_10_ms_ago(1'600'000'000),
       "loaded; waits 190"},
      {"changed 10 ms ago, its modification time set to the year 9999", file.bytes,
       modified_10_ms_ago(253'402'300'799), "loaded; waits 190"},
      // A clock put back a little: the stamp ahead of it tells no age, the
      // stamps that stay the same through the settle time do.
      {"changed 50 ms ahead of the clock", file.bytes,
       [&](DrivenClock* c) { c->now = ChangedNs(file.path) - 50 * kMs; }, "loaded; waits 200"},
      // A clock put back an hour after the install: a change now would be
      // stamped now.
      {"changed an hour ahead of the clock", file.bytes,
       [&](DrivenClock* c) { c->now = ChangedNs(file.path) - 3'600'000 * kMs; }, "loaded; waits"},
      {"damaged a moment ago, put back while the loader waits",
       file.damaged,
       [&](DrivenClock* c) {
         c->now = ChangedNs(file.path) + 1 * kMs;
         c->during_wait = [&](DrivenClock* clock) {
           WriteInPlace(file.path, file.bytes);
           clock->now = ChangedNs(file.path) + 1 * kMs;
           clock->during_wait = nullptr;
         };
       },
       "loaded; waits 199 199"},
      {"damaged and put back through every wait",
       file.damaged,
       [&](DrivenClock* c) {
         c->now = ChangedNs(file.path) + 1 * kMs;
         c->during_wait = [&](DrivenClock* clock) {
           WriteInPlace(file.path, clock->sleeps.size() % 2 == 1 ? file.bytes : file.damaged);
           clock->now = ChangedNs(file.path) + 1 * kMs;
         };
       },
       "refused: changed while it was read; waits 199 199 199 199 199"},
  };
  static_assert(kLibrarySettleNs == 200 * kMs && kLibrarySettleWaits == 5, "the waits the cases expect");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OsWriteText(file.path, c.first);
    EXPECT_EQ(LoadAfterWaits(file, c.begin), c.answer);
  }
}

}  // namespace
}  // namespace velmora
