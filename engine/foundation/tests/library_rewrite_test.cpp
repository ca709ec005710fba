// A library file written while it is loaded, as a copy over it (cp: cut,
// then written back), an editor or an update in place leaves it for a
// moment: the loader maps only bytes the file held whole at one moment, or
// the file is refused as "changed while it was read". A copy taken while the
// file changes, or between two writes of an update, would keep the right
// length with damaged contents, and the loader, or the library's code, would
// end the process with SIGSEGV. The waits for a file to settle run on the
// system's clock here.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "child_answer.h"
#include "foundation/library_file.h"
#include "foundation/library_settle.h"
#include "memory_files.h"
#include "os_test_support.h"

namespace velmora {
namespace {

// Writes `change` over the open file again and again until stopped. The
// loads beside it run in children made by fork, which inherit the locks the
// writer holds at that moment: a change allocates nothing, and the writer is
// running (past the allocations of a thread's start) before the first fork.
class Racer {
 public:
  using Change = void (*)(int fd, const std::string& bytes);

  Racer(const std::string& path, std::string bytes, Change change)
      : fd_(open(path.c_str(), O_WRONLY | O_CLOEXEC)), bytes_(std::move(bytes)) {
    EXPECT_GE(fd_, 0) << path;
    thread_ = std::thread([this, change] {
      running_.store(true);
      while (!stop_.load()) change(fd_, bytes_);
    });
    while (!running_.load()) std::this_thread::yield();
  }
  ~Racer() {
    stop_.store(true);
    thread_.join();
    // The file whole again.
    EXPECT_EQ(pwrite(fd_, bytes_.data(), bytes_.size(), 0), static_cast<ssize_t>(bytes_.size()));
    close(fd_);
  }

 private:
  const int fd_;
  const std::string bytes_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A library in a scratch folder of its own, under `name`.
struct WrittenLibrary {
  explicit WrittenLibrary(const char* name)
      : path(dir / name), bytes(OsReadText(VELMORA_TEST_IO_DRIVER)) {
    OsWriteText(path, bytes);
  }
  OsScratchDir dir;
  std::string path;
  std::string bytes;  // as built
};

// The same bytes written back over a page of the file: its contents never
// change, its stamps always do.
void WriteTheSamePage(int fd, const std::string& bytes) {
  EXPECT_EQ(pwrite(fd, bytes.data() + 8192, 4096, 8192), 4096);
}

// As cp does: cut to nothing, then written back in large pieces.
void CopyOver(int fd, const std::string& bytes) {
  EXPECT_EQ(ftruncate(fd, 0), 0);
  for (size_t at = 0; at < bytes.size(); at += 128 * 1024) {
    const size_t count = std::min<size_t>(128 * 1024, bytes.size() - at);
    EXPECT_EQ(pwrite(fd, bytes.data() + at, count, static_cast<off_t>(at)), static_cast<ssize_t>(count));
  }
  // Whole for a while, as between two copies, and copied over again about
  // when a load that waited for the file to settle reads it.
  thread_local std::minstd_rand random(1);
  const auto settle = std::chrono::nanoseconds(kLibrarySettleNs);
  std::this_thread::sleep_for(settle + std::chrono::microseconds(random() % 5000));
}

// As an update in place does: a page of zeros at a random place, then the
// library's bytes back, with the modification time put back as tools that
// keep times do; whole for a while, sometimes longer than the settle time.
void UpdateAPage(int fd, const std::string& bytes) {
  thread_local std::minstd_rand random(2);
  struct stat built{};
  ASSERT_EQ(fstat(fd, &built), 0);
  const size_t at = random() % (bytes.size() - 4096);
  static constexpr char kZeros[4096] = {};
  EXPECT_EQ(pwrite(fd, kZeros, sizeof kZeros, static_cast<off_t>(at)), 4096);
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
  EXPECT_EQ(pwrite(fd, bytes.data() + at, 4096, static_cast<off_t>(at)), 4096);
  const timespec times[2] = {built.st_atim, built.st_mtim};
  EXPECT_EQ(futimens(fd, times), 0);
  std::this_thread::sleep_for(std::chrono::nanoseconds(random() % (2 * kLibrarySettleNs)));
}

// A file that is written during every look is refused; the waits and the
// retries are bounded, so the load ends however long the writer goes on.
TEST(LibraryRewrite, AFileWrittenThroughEveryCopyIsRefusedAsChanged) {
  const WrittenLibrary written("Vada_Written.dll");
  const std::string& path = written.path;
  const std::string& bytes = written.bytes;
  std::map<std::string, int> answers;
  int loads = 0;
  {
    const Racer racer(path, bytes, &WriteTheSamePage);
    // At least 3 loads (each waits up to 1 s for the file to settle), and on
    // until one met the writer: a busy machine may leave the writer waiting
    // through a whole load (bounded all the same).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (loads < 3 || (answers["changed while it was read"] == 0 && std::chrono::steady_clock::now() < end)) {
      std::string why;
      void* library = OpenLibrary(path, &why);
      ++answers[library != nullptr ? "loaded" : why];
      if (library != nullptr) dlclose(library);
      ++loads;
    }
  }
  // A writer that the machine leaves waiting through a whole copy lets that
  // copy load: its bytes are the file's all the same.
  EXPECT_GE(answers["changed while it was read"], 1);
  EXPECT_EQ(answers["changed while it was read"] + answers["loaded"], loads) << testing::PrintToString(answers);
}

// How a load in a child of the test ended: "loaded" when the copy loaded is
// the library (`bytes`), "loaded damaged" when not, "refused: " and why, or
// the signal or exit code of a child that crashed.
std::string LoadInChild(const std::string& path, const std::string& bytes) {
  return AnswerInChild(
      [&] {
        std::string why;
        if (OpenLibrary(path, &why) == nullptr) return "refused: " + why;
        return MemoryFileBytes(std::filesystem::path(path).filename()) == bytes ? std::string("loaded")
                                                                                 : std::string("loaded damaged");
      },
      20);
}

// How many of the answers are a load of the library or a refusal.
int SoundAnswers(const std::map<std::string, int>& answers) {
  int sound = 0;
  for (const auto& [answer, count] : answers) {
    if (answer == "loaded" || answer.starts_with("refused: ")) sound += count;
  }
  return sound;
}

// Loads while cp writes the file over again and again: each is a load or a
// refusal, never a crash. A writer held up between the cut and its first
// write for longer than the settle time (the file system flushing what was
// cut, say) leaves an empty file, which the loader refuses as too short.
TEST(LibraryRewrite, ALoadWhileTheFileIsCopiedOverNeverCrashes) {
  const WrittenLibrary written("Vada_CopiedOver.dll");
  const std::string& path = written.path;
  const std::string& bytes = written.bytes;
  std::map<std::string, int> answers;
  {
    const Racer racer(path, bytes, &CopyOver);
    for (int load = 0; load < 15; ++load) ++answers[LoadInChild(path, bytes)];
  }
  EXPECT_EQ(SoundAnswers(answers), 15) << testing::PrintToString(answers);
}

// Loads beside updates in place that leave a page zeros for a moment, the
// size and the modification time as they were: the copy loaded is always the
// library, never the file between two writes. For 3 s: loads without the
// wait for the file to settle take milliseconds, and one in twenty met a page
// of zeros.
TEST(LibraryRewrite, ALoadBesideAnUpdateInPlaceIsNeverDamaged) {
  const WrittenLibrary written("Vada_Updated.dll");
  const std::string& path = written.path;
  const std::string& bytes = written.bytes;
  std::map<std::string, int> answers;
  int loads = 0;
  {
    const Racer racer(path, bytes, &UpdateAPage);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (; loads < 3 || std::chrono::steady_clock::now() < end; ++loads) ++answers[LoadInChild(path, bytes)];
  }
  EXPECT_EQ(SoundAnswers(answers), loads) << testing::PrintToString(answers);
}

}  // namespace
}  // namespace velmora
