// A library file changed a moment ago may be in the middle of an update: a
// page of it zeros, its size the same, and the same stamps before and after
// a copy. It is waited for until its last change lies the settle time behind,
// and a file that goes on changing is refused. The waits run on a clock the
// test drives, the file's stamps are the kernel's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_answer.h"
#include "foundation/library_file.h"
#include "foundation/library_settle.h"
#include "installed_library.h"
#include "memory_files.h"
#include "os_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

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

// "; waits" and the clock's waits, in milliseconds.
std::string Waits(const DrivenClock& clock) {
  std::string waits = "; waits";
  for (const int64_t ns : clock.sleeps) waits.append(" ").append(std::to_string(ns / kMs));
  return waits;
}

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
    const std::string answer = library == nullptr ? "refused: " + why
                               : MemoryFileBytes("Vada_Settle.dll") == file.bytes ? "loaded"
                                                                                  : "loaded damaged";
    return answer + Waits(clock);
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
       "refused: changed while it was read; waits 199 199 199 199 199 199"},
  };
  static_assert(kLibrarySettleNs == 200 * kMs && kLibrarySettleWaits == 6, "the waits the cases expect");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OsWriteText(file.path, c.first);
    EXPECT_EQ(LoadAfterWaits(file, c.begin), c.answer);
  }
}

// For the cases below the clock of the waits runs an hour ahead of the
// kernel's: a file's change time then lies an hour behind and tells nothing,
// and its modification time, set on the clock of the waits, tells when the
// file changed. Its nanoseconds are its own, so that no change made on it
// falls on a whole second.
int64_t AnHourAhead() {
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  return (static_cast<int64_t>(real.tv_sec) + 3600) * kSecond + 123'456'789;
}

// The file's modification time set to `at` on the clock of the waits, as a
// change at that moment would set it.
void ModifiedAt(const std::string& path, int64_t at) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(at / kSecond), static_cast<long>(at % kSecond)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file system of whole seconds stamps a change at T.25 s and one at T.99 s
// alike, T.000000000: a change late in the second may lie just behind. A
// file loaded at the very start of its second is waited for 1.2 s, within
// one load's budget: a library installed just now is loaded, not refused.
TEST(LibrarySettle, AStampOfAWholeSecondIsRecentWhileAnyMomentOfItsSecondIs) {
  OsScratchDir dir;
  Settle file{dir / "Vada_Settle.dll", OsReadText(VELMORA_TEST_IO_DRIVER), ""};
  OsWriteText(file.path, file.bytes);
  const int64_t second = AnHourAhead() / kSecond * kSecond;
  struct Case {
    const char* what;
    int64_t stamp;  // since `second`
    int64_t now;    // since `second`
    std::string answer;
  } cases[] = {
      {"at the start of its second", 0, 0, "loaded; waits 200 200 200 200 200 200"},
      {"half a second into its second", 0, 500 * kMs, "loaded; waits 200 200 200 100"},
      {"a tenth of a second after its second", 0, 1100 * kMs, "loaded; waits 100"},
      {"0.3 s after its second", 0, 1300 * kMs, "loaded; waits"},
      {"a stamp with nanoseconds, half a second ago", 1, 500 * kMs, "loaded; waits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadAfterWaits(file,
                             [&](DrivenClock* clock) {
                               ModifiedAt(file.path, second + c.stamp);
                               clock->now = second + c.now;
                             }),
              c.answer);
  }
}

// The built library's absolute run path made "$ORIGIN", padded with ':' as
// WithRunPath does; the folders it named in `built`.
std::string WithOriginRunPath(std::string bytes, const std::string& inside_built, std::string* built) {
  const size_t inside = bytes.find(inside_built);
  EXPECT_NE(inside, std::string::npos) << "the build's run path";
  if (inside == std::string::npos) return bytes;
  const size_t start = bytes.rfind('\0', inside) + 1;
  const size_t end = bytes.find('\0', inside);
  *built = bytes.substr(start, end - start);
  std::string padded = "$ORIGIN";
  padded.resize(end - start, ':');
  bytes.replace(start, padded.size(), padded);
  return bytes;
}

// Installed, a plug-in finds libKOVSDK.so beside its folder, and that library
// finds the registry's library beside itself. Installed together, they have
// settled together: one load waits for them all 1.2 s at most, not 1.2 s each.
TEST(LibrarySettle, APlugInAndTheLibrariesBesideItAreWaitedForOnOneBudget) {
  OsScratchDir dir;
  fs::create_directory(dir.path() / "VADA");
  const std::string plugin = dir / "VADA/Vada_Beside.dll";
  OsWriteText(plugin, testing_support::WithRunPath(OsReadText(VELMORA_TEST_IO_DRIVER), "$ORIGIN/.."));
  const std::string kovsdk = dir / "libKOVSDK.so";
  std::string registry_folders;
  OsWriteText(kovsdk, WithOriginRunPath(OsReadText(VELMORA_TEST_KOVSDK), "platform/registry", &registry_folders));
  const std::string registry = dir / "libvelmora_registry.so";
  OsWriteText(registry, OsReadText(registry_folders.substr(0, registry_folders.find(':')) + "/libvelmora_registry.so"));
  const std::string named = "\" in \"" + (dir / "VADA/..") + "/\": ";
  struct Case {
    const char* what;
    size_t kovsdk_changes;    // through how many waits libKOVSDK.so is changed
    size_t registry_changes;  // and the registry's library
    std::string answer;
  } cases[] = {
      {"both settled within the budget", 2, 3, "loaded; waits 199 199 199 199"},
      {"the second still changing once the first has spent it", 4, 8,
       "refused: its library \"libKOVSDK.so" + named + "its library \"libvelmora_registry.so" + named +
           "changed while it was read; waits 199 199 199 199 199 199"},
  };
  static_assert(kLibrarySettleNs == 200 * kMs && kLibrarySettleWaits == 6, "the waits the cases expect");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = AnswerInChild([&] {
      DrivenClock clock;
      clock.now = AnHourAhead();
      ModifiedAt(kovsdk, clock.now - kMs);
      ModifiedAt(registry, clock.now - kMs);
      clock.during_wait = [&](DrivenClock* at) {
        if (at->sleeps.size() <= c.kovsdk_changes) ModifiedAt(kovsdk, at->now - kMs);
        if (at->sleeps.size() <= c.registry_changes) ModifiedAt(registry, at->now - kMs);
      };
      SetLibrarySettleClock(&clock);
      std::string why;
      const std::string answer = OpenLibrary(plugin, &why) != nullptr ? "loaded" : "refused: " + why;
      return answer + Waits(clock);
    });
    EXPECT_EQ(answer, c.answer);
  }
}

// The clock of two loads at once: the first load to wait is held in its wait
// until the other load has ended, 20 s at most. Were the other load held
// behind that wait, it would end only after it.
class GatedClock final : public LibrarySettleClock {
 public:
  explicit GatedClock(int64_t now) : now_(now) {}

  int64_t NowNs() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void SleepNs(int64_t ns) override {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    other_ended_in_the_wait_ = changed_.wait_for(lock, std::chrono::seconds(20), [this] { return other_ended_; });
    now_ += ns;
  }

  void AwaitAWait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void OtherEnded() {
    const std::lock_guard lock(mutex_);
    other_ended_ = true;
    changed_.notify_all();
  }
  bool OtherEndedInTheWait() {
    const std::lock_guard lock(mutex_);
    return other_ended_in_the_wait_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_;
  bool waiting_ = false;
  bool other_ended_ = false;
  bool other_ended_in_the_wait_ = false;
};

// The serial module registry, the block libraries and the operator's module
// list load from threads of their own: a load of a library that settled long
// ago goes on while another thread's load waits for its file to settle.
TEST(LibrarySettle, ALoadOfASettledLibraryNeverWaitsBehindAnotherFilesSettling) {
  OsScratchDir dir;
  const std::string changing = dir / "Vada_Changing.dll";
  const std::string settled = dir / "Vada_Settled.dll";
  OsWriteText(changing, OsReadText(VELMORA_TEST_LOAD_PROBE));
  OsWriteText(settled, OsReadText(VELMORA_TEST_LOAD_PROBE));
  const std::string answer = AnswerInChild(
      [&] {
        GatedClock clock(AnHourAhead());
        ModifiedAt(changing, clock.NowNs() - kMs);
        SetLibrarySettleClock(&clock);
        std::string changing_answer;
        std::thread waiting([&] {
          std::string why;
          changing_answer = OpenLibrary(changing, &why) != nullptr ? "loaded" : "refused: " + why;
        });
        clock.AwaitAWait();
        std::string why;
        const std::string settled_answer = OpenLibrary(settled, &why) != nullptr ? "loaded" : "refused: " + why;
        clock.OtherEnded();
        waiting.join();
        return "changing: " + changing_answer + "; settled: " + settled_answer +
               (clock.OtherEndedInTheWait() ? " during the other's wait" : " after the other's wait");
      },
      60);
  EXPECT_EQ(answer, "changing: loaded; settled: loaded during the other's wait");
}

}  // namespace
}  // namespace velmora
