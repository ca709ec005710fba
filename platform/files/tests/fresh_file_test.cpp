// Writing aside and putting in place, against what an attacker with the
// folder's write access may have left at the temporary name: a link to a file
// outside, a second name of an outside file, a FIFO, a stale file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(temporary(), outside());
    EXPECT_TRUE(WriteFileAtomically(target().string(), "new", 3));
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = OpenOwnFile((root_ / "dir" / c.name).string(), O_WRONLY | O_APPEND);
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
  for (const auto& way : ways) {
    for (const auto& p : planted) {
      SCOPED_TRACE(std::string(way.what) + " at " + p.what);
      p.plant(at, outside());
      errno = 0;
      const int fd = OpenOwnFile(at.string(), way.flags);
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

}  // namespace
}  // namespace velmora
