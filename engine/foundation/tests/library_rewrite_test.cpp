// A library file written while it is loaded, as a copy over it (cp: cut,
// then written back) or an editor leaves it for a moment: the loader maps
// only bytes the file held at one moment, or the file is refused as
// "changed while it was read". A copy taken while the file changes would
// keep the right length with damaged contents, and the loader, or the
// library's code, would end the process with SIGSEGV.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "foundation/library_file.h"
#include "os_test_support.h"

namespace velmora {
namespace {

// Writes `change` over the open file again and again until stopped.
class Racer {
 public:
  using Change = void (*)(int fd, const std::string& bytes);

  Racer(const std::string& path, std::string bytes, Change change)
      : fd_(open(path.c_str(), O_WRONLY | O_CLOEXEC)), bytes_(std::move(bytes)) {
    EXPECT_GE(fd_, 0) << path;
    thread_ = std::thread([this, change] {
      while (!stop_.load()) change(fd_, bytes_);
    });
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
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
  // Whole for a while, as between two copies.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A file that is written during every look is refused; the retries are
// bounded, so the load ends however long the writer goes on.
TEST(LibraryRewrite, AFileWrittenThroughEveryCopyIsRefusedAsChanged) {
  OsScratchDir dir;
  const std::string path = dir / "Vada_Written.dll";
  const std::string bytes = OsReadText(VELMORA_TEST_IO_DRIVER);
  OsWriteText(path, bytes);
  std::map<std::string, int> answers;
  int loads = 0;
  {
    const Racer racer(path, bytes, &WriteTheSamePage);
    // At least 20 loads, and on until one met the writer: a busy machine may
    // leave the writer waiting through many of them (bounded all the same).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (loads < 20 || (answers["changed while it was read"] == 0 && std::chrono::steady_clock::now() < end)) {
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

// How a load in a child of the test ended: "loaded", "refused", or the
// signal or exit code of a child that crashed.
std::string LoadInChild(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    void* library = OpenLibrary(path);
    if (library != nullptr) dlclose(library);
    _exit(library != nullptr ? 0 : 10);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
  if (WIFSIGNALED(status)) return std::string("ended by SIG") + sigabbrev_np(WTERMSIG(status));
  if (WEXITSTATUS(status) == 0) return "loaded";
  if (WEXITSTATUS(status) == 10) return "refused";
  return "ended with exit code " + std::to_string(WEXITSTATUS(status));
}

// Loads while cp writes the file over again and again: each is a load or a
// refusal, never a crash.
TEST(LibraryRewrite, ALoadWhileTheFileIsCopiedOverNeverCrashes) {
  OsScratchDir dir;
  const std::string path = dir / "Vada_CopiedOver.dll";
  const std::string bytes = OsReadText(VELMORA_TEST_IO_DRIVER);
  OsWriteText(path, bytes);
  std::map<std::string, int> answers;
  {
    const Racer racer(path, bytes, &CopyOver);
    for (int load = 0; load < 200; ++load) ++answers[LoadInChild(path)];
  }
  EXPECT_EQ(answers["loaded"] + answers["refused"], 200) << testing::PrintToString(answers);
}

}  // namespace
}  // namespace velmora
