// Writing aside and putting in place, against what an attacker with the
// folder's write access may have left at the temporary name: a link to a file
// outside, a second name of an outside file, a FIFO, a stale file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/file_contents.h"
#include "files/fresh_file.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A regression that opens a FIFO would wait in the open for a partner that
// never comes and hang the test. The watchdog ends such a wait: once a call
// it guards has not returned for kBound, it opens the FIFOs (for reading and
// writing at once, which never waits) and closes them again, so that the
// waiting open returns and the test's own assertions see the fault. A read
// that follows finds the end of the file, a write a closed pipe (EPIPE:
// SIGPIPE is ignored while the watchdog lives). The test fails with "an open
// waited on a FIFO" at the watchdog's end.
class FifoWatchdog {
 public:
  // Far beyond what an open takes, even on a loaded machine: a correct open
  // never meets the watchdog.
  static constexpr std::chrono::seconds kBound{5};

  explicit FifoWatchdog(std::vector<fs::path> fifos) : fifos_(std::move(fifos)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe_);
    thread_ = std::thread([this] { Watch(); });
  }
  ~FifoWatchdog() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
    EXPECT_EQ(unblocked_.load(), 0) << "an open waited on a FIFO";
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // Guards the calls made in its scope.
  class Guard {
   public:
    explicit Guard(FifoWatchdog& watchdog) : watchdog_(watchdog) { watchdog_.guarded_since_.store(Now()); }
    ~Guard() { watchdog_.guarded_since_.store(0); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    FifoWatchdog& watchdog_;
  };

  // `call`'s result, the call guarded.
  template <class Call>
  auto Guarded(Call call) {
    const Guard guard(*this);
    return call();
  }

  // Whether it has had to end a wait: the test stops repeating what waits.
  bool Fired() const { return unblocked_.load() != 0; }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void Watch() {
    constexpr auto kLook = std::chrono::milliseconds(10);
    std::unique_lock<std::mutex> hold(lock_);
    while (!changed_.wait_for(hold, kLook, [this] { return ended_; })) {
      const int64_t since = guarded_since_.load();
      // Once it has fired, the fault is shown: later waits end at the next look.
      const int64_t bound = Fired() ? 0 : std::chrono::nanoseconds(kBound).count();
      if (since == 0 || Now() - since < bound) continue;
      for (const fs::path& fifo : fifos_) {
        const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      unblocked_.fetch_add(1);
    }
  }

  const std::vector<fs::path> fifos_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;                        // under lock_
  std::atomic<int64_t> guarded_since_{0};  // 0: no call guarded
  std::atomic<int> unblocked_{0};
  struct sigaction saved_pipe_ {};
  std::thread thread_;
};

class FreshFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fresh_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "dir");
    fs::create_directory(root_ / "outside");
    Write(outside(), "outside");
    Write(target(), "old");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path target() const { return root_ / "dir" / "file"; }
  fs::path temporary() const { return root_ / "dir" / "file.tmp"; }
  fs::path outside() const { return root_ / "outside" / "victim"; }
  bool IsRegular(const fs::path& path) const { return fs::is_regular_file(fs::symlink_status(path)); }

  fs::path root_;
};

TEST_F(FreshFile, WhatLiesAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  const struct {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& outside);
  } cases[] = {
      {"a link to a file outside", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
      {"a link to a missing file outside",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out.parent_path() / "new", at); }},
      {"a second name of a file outside", [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out, at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"a stale temporary file", [](const fs::path& at, const fs::path&) { Write(at, "stale and longer"); }},
  };
  FifoWatchdog watchdog({temporary()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(temporary(), outside());
    EXPECT_TRUE(watchdog.Guarded([&] { return WriteFileAtomically(target().string(), "new", 3); }));
    EXPECT_TRUE(IsRegular(target()));
    EXPECT_EQ(Read(target()), "new");
    EXPECT_EQ(Read(outside()), "outside");
    EXPECT_FALSE(fs::exists(root_ / "outside" / "new"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary())));
  }
}

TEST_F(FreshFile, ALinkAtTheTargetIsReplacedByTheFile) {
  fs::remove(target());
  fs::create_symlink(outside(), target());
  ASSERT_TRUE(WriteFileAtomically(target().string(), "new", 3));
  EXPECT_TRUE(IsRegular(target()));
  EXPECT_EQ(Read(target()), "new");
  EXPECT_EQ(Read(outside()), "outside");
}

TEST_F(FreshFile, TheModeIsExactlyTheOneAskedWhateverTheMask) {
  const mode_t old_mask = umask(0077);
  const bool written = WriteFileAtomically(target().string(), "key", 3, 0640);
  umask(old_mask);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FreshFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  fs::create_directory(temporary());  // cannot be removed by unlink: nothing is created
  fs::create_directory(temporary() / "inside");
  EXPECT_FALSE(WriteFileAtomically(target().string(), "new", 3));
  EXPECT_EQ(Read(target()), "old");
}

TEST_F(FreshFile, OnlyTheFileItselfOpensAsOwn) {
  Write(root_ / "dir" / "own", "x");
  fs::create_symlink(root_ / "dir" / "own", root_ / "dir" / "link");
  fs::create_hard_link(outside(), root_ / "dir" / "second");
  ASSERT_EQ(mkfifo((root_ / "dir" / "fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    bool opens;
  } cases[] = {{"own", true}, {"link", false}, {"second", false}, {"fifo", false}, {"missing", false}, {"", false}};
  FifoWatchdog watchdog({root_ / "dir" / "fifo"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = watchdog.Guarded([&] { return OpenOwnFile((root_ / "dir" / c.name).string(), O_WRONLY | O_APPEND); });
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) close(fd);
  }
}

// Every way a writer opens a file in place, against what may lie at the name:
// nothing outside is created, cut or written, and the refusal says why.
TEST_F(FreshFile, WritersInPlaceNeverGoThroughWhatLiesAtTheName) {
  const struct {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& outside);
    const char* refusal;
  } planted[] = {
      {"a link to a file outside", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); },
       "a link, which is not followed"},
      {"a link to a missing file outside",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out.parent_path() / "new", at); },
       "a link, which is not followed"},
      {"a second name of a file outside", [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out, at); },
       "one of several names of a file"},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
       "not a regular file"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, "not a regular file"},
  };
  const struct {
    const char* what;
    int flags;
  } ways[] = {
      {"create or empty", O_WRONLY | O_CREAT | O_TRUNC},
      {"create or append", O_WRONLY | O_CREAT | O_APPEND},
      {"create or update and map", O_RDWR | O_CREAT},
  };
  const fs::path at = root_ / "dir" / "name";
  FifoWatchdog watchdog({at});
  for (const auto& way : ways) {
    for (const auto& p : planted) {
      SCOPED_TRACE(std::string(way.what) + " at " + p.what);
      p.plant(at, outside());
      errno = 0;
      const int fd = watchdog.Guarded([&] { return OpenOwnFile(at.string(), way.flags); });
      EXPECT_EQ(fd, -1);
      EXPECT_STREQ(OwnFileRefusal(errno), p.refusal);
      if (fd >= 0) close(fd);
      EXPECT_EQ(Read(outside()), "outside");
      EXPECT_FALSE(fs::exists(root_ / "outside" / "new"));
      fs::remove(at);
    }
  }
}

TEST_F(FreshFile, WritersInPlaceMakeAMissingFileAndEmptyOnlyWhenAsked) {
  const fs::path made = root_ / "dir" / "made";
  const int created = OpenOwnFile(made.string(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(created, 0);
  ASSERT_EQ(write(created, "abc", 3), 3);
  close(created);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the mode asked, less the mask";

  const int kept = OpenOwnFile(made.string(), O_RDWR | O_CREAT);
  ASSERT_GE(kept, 0);
  close(kept);
  EXPECT_EQ(Read(made), "abc");
  const int emptied = OpenOwnFile(made.string(), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(emptied, 0);
  close(emptied);
  EXPECT_EQ(Read(made), "");
}

// Opens of a name, as inotify sees them, from the moment of the watch on.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool watching() const { return fd_ >= 0 && watch_ >= 0; }
  // The events are queued before the open returns: nothing to wait for.
  bool Opened() const {
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
  int watch_ = -1;
};

bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// What is not a regular file is refused on a look at the name, never opened:
// opening a device may already act on it. A FIFO stands for every special
// file here, as no test may make a device; the watch shows whether it was
// opened. Whatever opens blocks again as usual.
TEST_F(FreshFile, SpecialFilesAreRefusedWithoutBeingOpened) {
  const fs::path fifo = root_ / "dir" / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const OpenWatch watch(fifo);
  ASSERT_TRUE(watch.watching());
  FifoWatchdog watchdog({fifo});
  for (const int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC}) {
    errno = 0;
    EXPECT_EQ(watchdog.Guarded([&] { return OpenOwnFile(fifo.string(), flags); }), -1) << flags;
    EXPECT_STREQ(OwnFileRefusal(errno), "not a regular file") << flags;
  }
  errno = 0;
  EXPECT_EQ(watchdog.Guarded([&] { return OpenFileToRead(fifo.string()); }), -1);
  EXPECT_STREQ(OwnFileRefusal(errno), "not a regular file");
  EXPECT_FALSE(watch.Opened());

  const int own = OpenOwnFile(target().string(), O_RDWR);
  const int made = OpenOwnFile((root_ / "dir" / "new").string(), O_WRONLY | O_CREAT);
  const int read = OpenFileToRead(target().string());
  for (const int fd : {own, made, read}) {
    EXPECT_GE(fd, 0);
    if (fd < 0) continue;
    EXPECT_FALSE(NonBlocking(fd)) << "O_NONBLOCK is cleared";
    close(fd);
  }
  const int asked = OpenOwnFile(target().string(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(asked, 0);
  EXPECT_TRUE(NonBlocking(asked)) << "kept when the caller asks for it";
  close(asked);
}

// Reading follows a link (it changes nothing) but takes only a regular file
// at its end: a link to a device is refused as the device is.
TEST_F(FreshFile, ReadingFollowsLinksToRegularFilesOnly) {
  fs::create_symlink(outside(), root_ / "dir" / "to_file");
  fs::create_symlink("/dev/zero", root_ / "dir" / "to_device");
  fs::create_directory(root_ / "dir" / "folder");
  const struct {
    const char* name;
    bool opens;
    const char* refusal;  // null for none or the system's own failure
  } cases[] = {{"file", true, nullptr},
               {"to_file", true, nullptr},
               {"to_device", false, "not a regular file"},
               {"folder", false, "not a regular file"},
               {"missing", false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const int fd = OpenFileToRead((root_ / "dir" / c.name).string());
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    EXPECT_STREQ(OwnFileRefusal(errno), c.refusal);
  }
}

// The name changes under the opener: a racing thread keeps swapping the
// regular file at it with a FIFO and with a link to another FIFO (standing
// for a link to a device, which no test may make) while the opener opens it
// over and over. Whatever opens is the regular file, every refusal says why,
// and neither FIFO is ever opened, not even to be refused.
TEST_F(FreshFile, ANameSwappedWhileItIsOpenedNeverOpensWhatWasSwappedIn) {
  const fs::path name = root_ / "dir" / "name";
  const fs::path fifo = root_ / "dir" / "fifo";
  const fs::path link = root_ / "dir" / "link";
  const fs::path linked_fifo = root_ / "outside" / "fifo";
  Write(name, "regular");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(linked_fifo.c_str(), 0644), 0);
  fs::create_symlink(linked_fifo, link);
  struct stat regular {};
  ASSERT_EQ(stat(name.c_str(), &regular), 0);
  const OpenWatch fifo_watch(fifo);
  const OpenWatch linked_watch(linked_fifo);
  ASSERT_TRUE(fifo_watch.watching() && linked_watch.watching());
  // Either FIFO may lie at any of the names when an open waits on it.
  FifoWatchdog watchdog({name, fifo, linked_fifo});

  const struct {
    const char* how;
    int (*open)(const std::string& path);
  } openers[] = {
      {"read", [](const std::string& path) { return OpenFileToRead(path); }},
      {"own", [](const std::string& path) { return OpenOwnFile(path, O_RDWR); }},
      {"own, emptied", [](const std::string& path) { return OpenOwnFile(path, O_WRONLY | O_TRUNC); }},
  };
  // Enough opens that a look and an open made apart are caught with a swap
  // between them in every run.
  constexpr int kOpens = 30000;
  constexpr long kSwapLimit = 10'000'000;  // a bound, never reached while the opener runs
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.how);
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::atomic<int> failed_swaps{0};
    std::thread swapper([&] {
      const fs::path spares[] = {fifo, link};
      for (long i = 0; i < kSwapLimit && !done.load(); ++i) {
        if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spares[i % 2].c_str(), RENAME_EXCHANGE) != 0) ++failed_swaps;
        swaps.store(i + 1);
      }
    });
    while (swaps.load() == 0) std::this_thread::yield();  // the opens start once the swaps have
    for (int n = 0; n < kOpens && !watchdog.Fired(); ++n) {
      errno = 0;
      const int fd = watchdog.Guarded([&] { return opener.open(name.string()); });
      if (fd < 0) {
        EXPECT_NE(OwnFileRefusal(errno), nullptr) << errno;
        continue;
      }
      struct stat st {};
      EXPECT_EQ(fstat(fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_ino == regular.st_ino);
      close(fd);
    }
    done.store(true);
    swapper.join();
    EXPECT_EQ(failed_swaps.load(), 0);
    EXPECT_FALSE(fifo_watch.Opened());
    EXPECT_FALSE(linked_watch.Opened());
  }
}

TEST_F(FreshFile, WholeFilesAreReadFromRegularFilesOnly) {
  ASSERT_EQ(mkfifo((root_ / "dir" / "fifo").c_str(), 0644), 0);
  fs::create_symlink(target(), root_ / "dir" / "link");
  const struct {
    const char* name;
    bool read;
    const char* refusal;  // null for none or the system's own failure
  } cases[] = {{"file", true, nullptr},
               {"link", true, nullptr},
               {"fifo", false, "not a regular file"},
               {"missing", false, nullptr}};
  FifoWatchdog watchdog({root_ / "dir" / "fifo"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> contents{1, 2, 3};
    errno = 0;
    const bool read = watchdog.Guarded([&] { return ReadRegularFile((root_ / "dir" / c.name).string(), &contents); });
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(std::string(contents.begin(), contents.end()), c.read ? "old" : "");
    if (c.read) continue;
    EXPECT_STREQ(OwnFileRefusal(errno), c.refusal);
    if (c.refusal == nullptr) {
      EXPECT_EQ(errno, ENOENT);
    }
  }
}

// The name may be swapped between the write and the rename: only the file
// that was written is ever put in place.
TEST_F(FreshFile, OnlyTheWrittenFileIsPutInPlace) {
  const int fd = CreateFreshFile(temporary().string(), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  fs::remove(temporary());
  fs::create_symlink(outside(), temporary());
  EXPECT_FALSE(PutFileInPlace(fd, temporary().string(), target().string()));
  EXPECT_EQ(Read(target()), "old");
  EXPECT_TRUE(IsRegular(target()));
  fs::remove(temporary());
  Write(temporary(), "other");
  EXPECT_FALSE(PutFileInPlace(fd, temporary().string(), target().string()));
  EXPECT_EQ(Read(target()), "old");
  close(fd);
}

// What `answer` returned in a child of the test, which may change its
// namespaces without changing the test's; how the child ended otherwise.
std::string AnswerInChild(const std::function<std::string()>& answer) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    alarm(10);
    const std::string text = answer();
    _exit(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(ends[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(ends[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "ended with exit code " + std::to_string(WEXITSTATUS(status));
  return text;
}

std::string Failed(const char* what) { return std::string(what) + " (" + std::strerror(errno) + ")"; }

// A mount namespace of the caller's own, its mounts not shared with the test's.
bool OwnMountNamespace() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// /proc as a PID namespace below this process mounts it: its processes only,
// this one not among them. Its first process mounts it and ends.
bool ProcOfAnotherPidNamespace() {
  if (unshare(CLONE_NEWPID) != 0) return false;
  const pid_t first = fork();
  if (first == 0) _exit(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 ? 0 : 1);
  int status = 0;
  return first > 0 && waitpid(first, &status, 0) == first && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How the openers fail on a file that is there, when /proc does not lead to
// this process's descriptors: with why in words, never as a missing file
// (which a writer would make anew) nor in the system's "not supported".
TEST_F(FreshFile, WithoutAProcShowingThisProcessAFileThatIsThereIsRefusedSayingSo) {
  const std::string file = target().string();
  const std::string made = (root_ / "dir" / "made").string();
  const auto opened = [&] {
    std::string answer;
    for (const auto& [what, fd] : {std::pair{"read", OpenFileToRead(file)}, {"own", OpenOwnFile(file, O_RDWR)}}) {
      const char* refusal = fd < 0 ? OwnFileRefusal(errno) : nullptr;
      answer += std::string(what) + ": " + (fd >= 0 ? "opened" : refusal ? refusal : std::strerror(errno)) + "\n";
      if (fd >= 0) close(fd);
    }
    // A missing file is made without /proc.
    const int fd = OpenOwnFile(made, O_WRONLY | O_CREAT);
    answer += fd >= 0 ? "made\n" : Failed("not made") + "\n";
    if (fd >= 0) close(fd);
    return answer;
  };
  const std::string refused = "read: /proc is missing or does not show this process\n"
                              "own: /proc is missing or does not show this process\n"
                              "made\n";
  const struct {
    const char* what;
    bool (*hide)();
  } cases[] = {
      {"an empty folder over /proc",
       [] { return mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") == 0; }},
      {"the /proc of a PID namespace this process is not in", &ProcOfAnotherPidNamespace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(made);
    const std::string answer = AnswerInChild([&] {
      if (!OwnMountNamespace()) return Failed("no mount namespace of its own");
      if (!c.hide()) return Failed("/proc not hidden");
      return opened();
    });
    EXPECT_EQ(answer, refused) << "the test runs as root, which may make namespaces";
  }
}

}  // namespace
}  // namespace velmora
