/*
 * Runs the file functions against real files and checks return values, file contents and, for
 * refusals, the trace text. Most tests build their files with the Os helpers or std::filesystem,
 * call the functions under test, then read the result back by the independent route, so an error
 * shared by reader and writer cannot hide. The refusal tests swap the trace output for a
 * collecting function, clear the shared string before the calls they check, and put the earlier
 * output back afterwards. Success values differ between functions: some answer 1, others 0, and
 * several tests pin that down.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/file_access.h"
#include "foundation/trace_print.h"
#include "os_test_support.h"

namespace velmora {
namespace {

class FileAccessTest : public testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so file names such as "missing" or
  // "name" can be reused between tests without meeting leftovers.
  OsScratchDir dir_;
};

TEST_F(FileAccessTest, BlocksGoOutAndComeBackWhole) {
  const std::string path = dir_ / "block.bin";
  FileHandle file = FileOpen(path.c_str(), 1);
  ASSERT_NE(file, 0);
  // The result counts blocks, not bytes: ten bytes written in one call give 1, and a count of 0
  // gives 0.
  EXPECT_EQ(FileWrite(file, "0123456789", 10), 1);
  EXPECT_EQ(FileWrite(file, "x", 0), 0) << "count 0 writes nothing";
  EXPECT_EQ(FileClose(file), 0);

  file = FileOpen(path.c_str(), 0);
  ASSERT_NE(file, 0);
  char buffer[8] = {};
  EXPECT_EQ(FileRead(file, buffer, 6), 1);
  EXPECT_EQ(std::string(buffer, 6), "012345");
  // Six of ten bytes are consumed here, so the end has not been met yet. The next read asks for
  // six, finds four and reports 0 rather than a partial count; after that the end-of-file answer
  // turns nonzero.
  EXPECT_EQ(FileEof(file), 0);
  EXPECT_EQ(FileRead(file, buffer, 6), 0) << "only 4 bytes were left";
  EXPECT_NE(FileEof(file), 0);
  EXPECT_EQ(FileClose(file), 0);

  EXPECT_EQ(FileOpen((dir_ / "missing.bin").c_str(), 0), 0);
  EXPECT_EQ(FileOpen(nullptr, 0), 0);
}

TEST_F(FileAccessTest, NoFileAndClosedFilesDoNothing) {
  char buffer[4] = {};
  // Handle 0 means no file. Closing it succeeds with 0, while closing a handle that was already
  // closed gives -1 further down. Both count as being at end of file, so a loop that reads until
  // the end stops.
  EXPECT_EQ(FileClose(0), 0);
  EXPECT_EQ(FileEof(0), 1);
  EXPECT_EQ(FileRead(0, buffer, 4), 0);
  EXPECT_EQ(FileWrite(0, "abcd", 4), 0);
  EXPECT_EQ(FileReadLine(0, buffer, 3), 0u);
  EXPECT_EQ(FileWriteLine(0, "abc"), 0);

  const FileHandle file = FileOpen((dir_ / "f").c_str(), 1);
  ASSERT_NE(file, 0);
  ASSERT_EQ(FileClose(file), 0);
  EXPECT_EQ(FileWrite(file, "abcd", 4), 0) << "a closed handle no longer resolves";
  EXPECT_EQ(FileEof(file), 1);
  EXPECT_EQ(FileClose(file), -1);
  EXPECT_EQ(FileWrite(12345, "abcd", 4), 0) << "a number that never was a file";
}

TEST_F(FileAccessTest, LinesEndAtLineFeedsAndDropCarriageReturns) {
  const std::string path = dir_ / "lines.txt";
  // The second line has no line feed, so this also covers a last line ended by the end of the
  // file. The read after it returns 0 and leaves an empty string in the buffer.
  OsWriteText(path, "ab\r\ncd");
  FileHandle file = FileOpen(path.c_str(), 0);
  // The size passed to FileReadLine leaves out the terminating zero, so 255 characters need a
  // buffer of 256.
  char line[256];
  EXPECT_EQ(FileReadLine(file, line, 255), 2u);
  EXPECT_STREQ(line, "ab");
  EXPECT_EQ(FileReadLine(file, line, 255), 2u);
  EXPECT_STREQ(line, "cd");
  EXPECT_EQ(FileReadLine(file, line, 255), 0u);
  EXPECT_STREQ(line, "");
  FileClose(file);

  OsWriteText(path, "abcdefghij\n" + std::string(300, 'x'));
  file = FileOpen(path.c_str(), 0);
  // A line longer than the size is handed out in pieces: "abc" first, then the remaining seven
  // characters "defghij" on a later call. The size 0 call between them must not consume anything,
  // or those seven would come up short.
  EXPECT_EQ(FileReadLine(file, line, 3), 3u);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(FileReadLine(file, line, 0), 0u) << "size 0 reads nothing";
  EXPECT_EQ(FileReadLine(file, line, 255), 7u);
  EXPECT_STREQ(line, "defghij");
  // The 300 x characters come back as 255 and then 45, so the cut loses nothing.
  EXPECT_EQ(FileReadLine(file, line, 255), 255u) << "a line is cut at 255 characters";
  EXPECT_EQ(FileReadLine(file, line, 255), 45u);
  FileClose(file);
}

TEST_F(FileAccessTest, WriteLineAddsCarriageReturnAndLineFeed) {
  const std::string path = dir_ / "out.txt";
  const FileHandle file = FileOpen(path.c_str(), 1);
  EXPECT_EQ(FileWriteLine(file, "first"), 1);
  // Not even the line end is written for an empty text, which is why the expected file has no
  // blank line between "first" and "second".
  EXPECT_EQ(FileWriteLine(file, ""), 0) << "an empty text writes nothing";
  EXPECT_EQ(FileWriteLine(file, "second"), 1);
  FileClose(file);
  EXPECT_EQ(OsReadText(path), "first\r\nsecond\r\n");
}

TEST_F(FileAccessTest, AppendCreatesOrExtends) {
  const std::string path = dir_ / "log.csv";
  FileHandle file = FileOpenAppend(path.c_str());
  ASSERT_NE(file, 0);
  FileWrite(file, "a;", 2);
  FileClose(file);
  // The second open must keep what the first one wrote and continue behind it; opening with
  // truncation would leave "b;" alone.
  file = FileOpenAppend(path.c_str());
  FileWrite(file, "b;", 2);
  FileClose(file);
  EXPECT_EQ(OsReadText(path), "a;b;");
}

TEST_F(FileAccessTest, ABackslashIsADirectorySeparator) {
  std::filesystem::create_directory(dir_.path() / "VADA");
  // On a POSIX system a backslash is an ordinary file name character. Without the conversion the
  // open would create one oddly named file in the parent folder, and reading VADA/drv.txt through
  // the forward slash path would not find the text.
  const std::string windows_style = dir_.path().string() + "\\VADA\\drv.txt";
  const FileHandle file = FileOpen(windows_style.c_str(), 1);
  ASSERT_NE(file, 0);
  FileWrite(file, "x", 1);
  FileClose(file);
  EXPECT_EQ(OsReadText(dir_ / "VADA/drv.txt"), "x");
  EXPECT_EQ(FileExists(windows_style.c_str()), 1);
  EXPECT_EQ(FileSize(windows_style.c_str()), 1u);
}

TEST_F(FileAccessTest, ExistsAndSize) {
  const std::string empty = dir_ / "empty";
  const std::string ten = dir_ / "ten";
  OsWriteText(empty, "");
  OsWriteText(ten, "0123456789");
  EXPECT_EQ(FileExists(empty.c_str()), 1);
  EXPECT_EQ(FileExists((dir_ / "missing").c_str()), 0);
  // A size of 0 does not tell an empty file from a missing one; a caller that needs the difference
  // has to ask FileExists.
  EXPECT_EQ(FileSize(empty.c_str()), 0u);
  EXPECT_EQ(FileSize((dir_ / "missing").c_str()), 0u) << "the same as an empty file";
  EXPECT_EQ(FileSize(ten.c_str()), 10u);
}

TEST_F(FileAccessTest, CopyMakesACompleteCopy) {
  const std::string source = dir_ / "source";
  const std::string target = dir_ / "target";
  // The sizes cover an empty file, one byte below 64, whole multiples of 64, and a length that
  // leaves a remainder (1000 = 15 * 64 + 40).
  for (size_t size : {size_t{0}, size_t{63}, size_t{64}, size_t{128}, size_t{1000}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // Multiplying by 7 gives 256 different byte values before the pattern repeats, so a piece of
    // 64 bytes that is dropped or written twice changes the content.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    OsWriteText(source, content);
    // The old target is 44 characters long. For the source of size 0 the copy has to shorten it to
    // nothing, or the old text would remain.
    OsWriteText(target, "old content that is longer than some sources");
    EXPECT_EQ(FileCopy(source.c_str(), target.c_str()), 1);
    EXPECT_EQ(OsReadText(target), content);
  }
  // The source must be checked before the target is created, otherwise a failed copy would leave
  // an empty file behind.
  const std::string absent_target = dir_ / "never";
  EXPECT_EQ(FileCopy((dir_ / "missing").c_str(), absent_target.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(absent_target)) << "a missing source creates no target";
  EXPECT_EQ(FileCopy(source.c_str(), (dir_ / "no/such/folder").c_str()), 0);
}

TEST_F(FileAccessTest, CopyOntoItselfIsRefusedAndKeepsTheFile) {
  // The folder has to exist for the path through sub and back up to resolve; without it the copy
  // would fail for a missing folder and prove nothing.
  std::filesystem::create_directory(dir_.path() / "sub");
  // A file of one name passes the writers' one-name check: only the
  // comparison of the two open files keeps it from being emptied.
  const std::string alone = dir_ / "alone.txt";
  OsWriteText(alone, "precious");
  for (const std::string& target : {alone, dir_.path().string() + "\\sub\\..\\alone.txt"}) {
    EXPECT_EQ(FileCopy(alone.c_str(), target.c_str()), 0) << target;
    EXPECT_EQ(OsReadText(alone), "precious") << target;
  }
  const std::string path = dir_ / "data.txt";
  OsWriteText(path, "precious");
  // From here on data.txt has two names, so the one-name check can refuse it as well. That is why
  // alone.txt was tried before, with a single name.
  ASSERT_EQ(link(path.c_str(), (dir_ / "hard.txt").c_str()), 0);
  std::filesystem::create_symlink(path, dir_.path() / "soft.txt");
  const std::string same_file[] = {
      path,
      dir_.path().string() + "\\sub\\..\\data.txt",
      dir_ / "hard.txt",
      dir_ / "soft.txt",
  };
  for (const std::string& target : same_file) {
    // Both directions are tried because each spelling has to be recognised as source and as
    // target. Emptying the target before comparing would destroy the source too, which the content
    // check would show.
    EXPECT_EQ(FileCopy(path.c_str(), target.c_str()), 0) << target;
    EXPECT_EQ(FileCopy(target.c_str(), path.c_str()), 0) << target;
    EXPECT_EQ(OsReadText(path), "precious");
  }
}

std::string traced;
// The trace output is a plain function without a context argument, so the text is gathered in a
// variable at namespace scope. It appends, so tests clear the string first.
void CaptureTrace(const char* text) { traced += text; }

// Reduces an open to yes or no and closes the handle at once. Closing handle 0 does nothing, so a
// refused open needs no special case.
bool Opened(FileHandle file) {
  FileClose(file);
  return file != 0;
}

// Writing in place (create, append, copy onto) through whatever was planted
// at the name: refused and traced with the name and why, and the file the
// plant leads to keeps its bytes.
TEST_F(FileAccessTest, WritersRefuseWhatIsPlantedAtTheName) {
  const std::string outside = dir_ / "outside";
  const std::string source = dir_ / "source";
  const std::string name = dir_ / "name";
  OsWriteText(source, "copied");
  // The lambdas capture nothing and so convert to plain function pointers. Both opens ignore the
  // source path; the copy alone uses it. Three ways and four plants give twelve combinations.
  const struct {
    const char* what;
    bool (*write)(const char* path, const char* source);
  } ways[] = {
      {"open for writing", [](const char* path, const char*) { return Opened(FileOpen(path, 1)); }},
      {"open for appending", [](const char* path, const char*) { return Opened(FileOpenAppend(path)); }},
      {"copy onto", [](const char* path, const char* from) { return FileCopy(from, path) == 1; }},
  };
  const struct {
    const char* what;
    void (*plant)(const std::string& at, const std::string& outside);
    const char* refusal;
  } planted[] = {
      {"a link", [](const std::string& at, const std::string& out) { std::filesystem::create_symlink(out, at); },
       "a link, which is not followed"},
      {"a link to a missing file",
       [](const std::string& at, const std::string& out) { std::filesystem::create_symlink(out + ".new", at); },
       "a link, which is not followed"},
      {"a second name",
       [](const std::string& at, const std::string& out) { std::filesystem::create_hard_link(out, at); },
       "one of several names of a file"},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
       "not a regular file"},
  };
  // The earlier output is kept and restored after the loops. The ASSERT inside the FIFO lambda
  // returns from that lambda alone, so the restoring line is still reached.
  const TraceOutput before = GetTraceOutput();
  SetTraceOutput(&CaptureTrace);
  for (const auto& way : ways) {
    for (const auto& p : planted) {
      SCOPED_TRACE(std::string(way.what) + " at " + p.what);
      // Written anew each round and longer than "copied", so truncating, overwriting or appending
      // through the planted name would all show in the comparison below.
      OsWriteText(outside, "outside and longer than the copy");
      p.plant(name, outside);
      traced.clear();
      EXPECT_FALSE(way.write(name.c_str(), source.c_str()));
      EXPECT_NE(traced.find("File " + name + " not written: " + p.refusal), std::string::npos) << traced;
      EXPECT_EQ(OsReadText(outside), "outside and longer than the copy");
      // Following the dangling link would have created this file.
      EXPECT_FALSE(std::filesystem::exists(outside + ".new"));
      // Removes the link or extra name and not the file behind it. This frees the name for the
      // next plant and brings the outside file back to a single name.
      std::filesystem::remove(name);
    }
  }
  SetTraceOutput(before);
}

// Reading (open for reading, copy from) takes a regular file only, a link to
// one included: a FIFO would hold the cycle for good and a device would be
// acted on, so both are refused at once and traced with the name.
TEST_F(FileAccessTest, ReadersTakeOnlyARegularFile) {
  const std::string name = dir_ / "name";
  const std::string target = dir_ / "target";
  const struct {
    const char* what;
    bool (*read)(const char* path, const char* target);
  } ways[] = {
      {"open for reading", [](const char* path, const char*) { return Opened(FileOpen(path, 0)); }},
      {"copy from", [](const char* path, const char* to) { return FileCopy(path, to) == 1; }},
  };
  const struct {
    const char* what;
    void (*plant)(const std::string& at);
  } planted[] = {
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"a link to a device", [](const std::string& at) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"a folder", [](const std::string& at) { std::filesystem::create_directory(at); }},
  };
  const TraceOutput before = GetTraceOutput();
  SetTraceOutput(&CaptureTrace);
  for (const auto& way : ways) {
    for (const auto& p : planted) {
      SCOPED_TRACE(std::string(way.what) + " at " + p.what);
      p.plant(name);
      traced.clear();
      EXPECT_FALSE(way.read(name.c_str(), target.c_str()));
      // The whole text is compared, so a refusal must give exactly one line.
      EXPECT_EQ(traced, "File " + name + " not read: not a regular file\n");
      EXPECT_FALSE(std::filesystem::exists(target));
      std::filesystem::remove(name);
    }
  }
  SetTraceOutput(before);

  OsWriteText(dir_ / "data", "data");
  // The loops removed their last plant, so the name is free again. Unlike the writers, readers
  // follow a link as long as it ends at a regular file.
  std::filesystem::create_symlink(dir_ / "data", name);
  const FileHandle file = FileOpen(name.c_str(), 0);
  char bytes[4] = {};
  EXPECT_EQ(FileRead(file, bytes, 4), 1) << "a link to a file is read";
  EXPECT_EQ(std::string(bytes, 4), "data");
  FileClose(file);
}

// The program chooses its file names: a line end in one must not forge a
// trace line when the file is refused.
TEST_F(FileAccessTest, RefusalsShowTheNameAsATraceShowsIt) {
  const std::string name = dir_ / "forged\nVelmora: stopped";
  ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
  const TraceOutput before = GetTraceOutput();
  SetTraceOutput(&CaptureTrace);
  traced.clear();
  EXPECT_EQ(FileOpen(name.c_str(), 1), 0);
  EXPECT_EQ(FileOpen(name.c_str(), 0), 0);
  SetTraceOutput(before);
  // The line feed appears as a question mark in the trace, while the file on disk keeps its real
  // name. Both refusals are collected, the write first and then the read.
  const std::string shown = dir_ / "forged?Velmora: stopped";
  EXPECT_EQ(traced, "File " + shown + " not written: not a regular file\nFile " + shown +
                        " not read: not a regular file\n");
}

TEST_F(FileAccessTest, DeleteAndRename) {
  const std::string a = dir_ / "a";
  const std::string b = dir_ / "b";
  const std::string c = dir_ / "c";
  OsWriteText(a, "A");
  OsWriteText(c, "C");
  EXPECT_EQ(FileRename(a.c_str(), b.c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(OsReadText(b), "A");
  EXPECT_EQ(FileRename(b.c_str(), c.c_str()), 0) << "an existing target is never replaced";
  EXPECT_EQ(OsReadText(b), "A");
  EXPECT_EQ(OsReadText(c), "C");
  // This one signals failure with -1, where FileRename signals it with 0.
  EXPECT_EQ(MoveFileByName(a.c_str(), b.c_str()), -1);

  EXPECT_EQ(FileDelete(b.c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_EQ(FileDelete(b.c_str()), 0);
  // The two delete functions answer in opposite ways: FileDelete gives 1 for success,
  // DeleteFileByName gives 0 for success and 1 when the file is missing.
  EXPECT_EQ(DeleteFileByName(b.c_str()), 1);
  EXPECT_EQ(DeleteFileByName(c.c_str()), 0);
}

TEST_F(FileAccessTest, AccessChecksWithoutChangingTheFile) {
  const std::string path = dir_ / "ro";
  OsWriteText(path, "keep");
  const std::string missing = dir_ / "missing";
  EXPECT_EQ(AccessFile(path.c_str(), 0), 0);
  EXPECT_EQ(AccessFile(path.c_str(), 4), 0);
  EXPECT_EQ(AccessFile(path.c_str(), 2), 0);
  EXPECT_EQ(AccessFile(path.c_str(), 6), 0);
  EXPECT_EQ(OsReadText(path), "keep");
  EXPECT_EQ(AccessFile(missing.c_str(), 0), -1);
  EXPECT_EQ(AccessFile(missing.c_str(), 2), -1);
  EXPECT_EQ(AccessFile(missing.c_str(), 6), -1);
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the write modes create nothing";
  // Only 0, 2, 4 and 6 are accepted modes here; an odd or negative mode fails even though the file
  // exists.
  for (int32_t mode : {1, 3, 5, 7, -1}) EXPECT_EQ(AccessFile(path.c_str(), mode), -1) << mode;
  EXPECT_EQ(AccessFile(nullptr, 0), -1);
}

TEST_F(FileAccessTest, StatusOfFilesFoldersAndParentFolders) {
  OsWriteText(dir_ / "a.txt", "12345");
  std::filesystem::create_directory(dir_.path() / "sub");
  FileStatus status{};
  EXPECT_EQ(StatFile(nullptr, &status), -1);
  EXPECT_EQ(StatFile("x", nullptr), -1);

  ASSERT_EQ(StatFile((dir_ / "a.txt").c_str(), &status), 0);
  EXPECT_EQ(status.mode, kStatFile);
  EXPECT_EQ(status.size, 5u);
  ASSERT_EQ(StatFile((dir_ / "sub").c_str(), &status), 0);
  EXPECT_EQ(status.mode, kStatFolder);
  EXPECT_EQ(StatFile((dir_ / "missing").c_str(), &status), 2);

  // A path whose last component is ".." is answered as a folder of size 1024 without the rest
  // having to exist, as "nowhere/.." shows.
  for (const char* parent : {"..", "\\no\\such\\place\\..", "nowhere/.."}) {
    // Reset before each call so that mode and size cannot be left over from the previous one.
    status = FileStatus{};
    ASSERT_EQ(StatFile(parent, &status), 0) << parent;
    EXPECT_EQ(status.mode, kStatFolder);
    EXPECT_EQ(status.size, 1024u);
  }
  // This name merely ends in two dots and has no separator before them, so the parent folder
  // answer must not apply and the missing file gives 2.
  EXPECT_EQ(StatFile((dir_ / "nowhere..").c_str(), &status), 2) << "looked up in the file system";

  ASSERT_EQ(StatFile((dir_.path().string() + "\\*.txt").c_str(), &status), 0) << "wildcards match the first entry";
  EXPECT_EQ(status.size, 5u);
  EXPECT_EQ(StatFile((dir_ / "*.bin").c_str(), &status), 2);
}

}  // namespace
}  // namespace velmora
