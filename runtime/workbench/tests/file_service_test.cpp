// The file service over loopback TCP: transfers, status codes and the
// confinement of names to the program directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/os_clock.h"
#include "foundation/transfer_limit.h"
#include "trace_capture.h"
#include "workbench_client/workbench_client.h"
#include "workbench_fixture.h"

namespace velmora::testing {
namespace {

using wbclient::Bytes;

// Members are built in the order they are declared, and the runtime needs both the directory and
// the port to exist. They are destroyed in reverse, so the link goes first and the directory
// outlasts the server that works in it.
class FileService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link_.Connect(port_)); }
  // Sends one request and returns the status of its reply, or 0xFFFF when none came, a value no
  // test expects. It also checks that the reply repeats the sub-command, which is byte 5 of the
  // request.
  uint16_t Status(const Bytes& frame) {
    const auto reply = link_.File(frame);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->command, frame[5]);
    }
    return reply ? reply->status : 0xFFFF;
  }
  TempProgramDir dir_;
  uint16_t port_ = FreePort();
  FakeRuntime runtime_{port_};
  wbclient::TcpLink link_;
};

TEST_F(FileService, WritingAbcGivesTheKnownChecksum) {
  // The literal fixes the checksum itself. The other tests compare the server with the client's
  // TransferCrc, which would not show a mistake that both share.
  EXPECT_EQ(link_.WriteFile("abc.txt", {'a', 'b', 'c'}), 0x1709BF76u);
  EXPECT_EQ(ReadWhole(dir_.File("abc.txt")), (Bytes{'a', 'b', 'c'}));
}

TEST_F(FileService, ReadsInBlocksOf800WithTheChecksumOfAll) {
  Bytes content(1000);
  // The pattern runs through all 256 byte values before it repeats, so lost or misplaced bytes
  // change the checksum.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  WriteWhole(dir_.File("data.bin"), content);
  ASSERT_EQ(Status(wbclient::FileNameFrame(4, "data.bin")), 0);
  // The 1000 bytes arrive as 800 and 200. The end of the file is a block of length 0 with status
  // 0, not an error.
  for (uint16_t expected : {800, 200, 0}) {
    const auto reply = link_.File(wbclient::FileFrame(5, {}));
    ASSERT_TRUE(reply && reply->status == 0);
    EXPECT_EQ(wbclient::GetU16(reply->data.data()), expected);
  }
  const auto close = link_.File(wbclient::FileFrame(3, {}));
  ASSERT_TRUE(close && close->status == 0);
  // The checksum starts from 0xFFFFFFFF and runs over the whole content, regardless of how it was
  // cut into blocks.
  EXPECT_EQ(wbclient::GetU32(close->data.data()), wbclient::TransferCrc(0xFFFFFFFF, content.data(), content.size()));
}

TEST_F(FileService, StatusCodesOfEachSubCommand) {
  const struct {
    const char* what;
    Bytes frame;
    uint16_t status;
  } cases[] = {
      {"write without open file", wbclient::FileWriteFrame({1}), 3},
      {"close without open file", wbclient::FileFrame(3, {}), 4},
      {"close (6) without open file", wbclient::FileFrame(6, {}), 4},
      {"read without open file", wbclient::FileFrame(5, {}), 6},
      {"listing start", wbclient::FileFrame(7, {}), 8},
      {"listing next", wbclient::FileFrame(8, {}), 10},
      {"listing end", wbclient::FileFrame(9, {}), 9},
      {"unknown sub-command", wbclient::FileFrame(11, {}), 1},
      {"sub-command 0", wbclient::FileFrame(0, {}), 1},
      {"open a missing file", wbclient::FileNameFrame(4, "missing"), 5},
      {"delete a missing file", wbclient::FileNameFrame(10, "missing"), 7},
      {"write name with a slash", wbclient::FileOpenWriteFrame("a/b", 0), 2},
      {"write name with a backslash", wbclient::FileOpenWriteFrame("a\\b", 0), 2},
      {"name without its NUL", wbclient::FileFrame(4, {'x', 'y'}), 5},
  };
  // None of these requests succeeds, so no case leaves a file open for the next. The failure code
  // tells which operation failed: 2 opening for write, 3 writing, 4 closing, 5 opening for read, 6
  // reading and 7 deleting, with 1 for an unknown sub-command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Status(c.frame), c.status);
  }
}

TEST_F(FileService, DeleteClosesTheOpenFileEvenWhenItFails) {
  ASSERT_EQ(Status(wbclient::FileOpenWriteFrame("open.txt", 0)), 0);
  // The delete fails with 7 because the file is missing, yet it still ends the write of open.txt.
  // The close after it therefore finds nothing to close.
  EXPECT_EQ(Status(wbclient::FileNameFrame(10, "missing")), 7);
  EXPECT_EQ(Status(wbclient::FileFrame(3, {})), 4) << "no file open any more";
  ASSERT_EQ(Status(wbclient::FileOpenWriteFrame("bad.txt", 0)), 0);
  EXPECT_EQ(Status(wbclient::FileOpenWriteFrame("a/b", 0)), 2);
  EXPECT_EQ(Status(wbclient::FileWriteFrame({1})), 3) << "a refused open leaves no file open";
}

TEST_F(FileService, BlockLongerThanTheFrameIsRefused) {
  ASSERT_EQ(Status(wbclient::FileOpenWriteFrame("lie.txt", 0)), 0);
  Bytes lying = wbclient::FileWriteFrame({1, 2, 3});
  // Byte 7 belongs to the block's length, which was 3. The frame does not grow, so 200 bytes are
  // claimed and three are there.
  lying[7] = 200;
  EXPECT_EQ(Status(lying), 3);
  // The refused block leaves the file open and adds nothing to the checksum, so the close returns
  // the untouched start value.
  EXPECT_EQ(link_.File(wbclient::FileFrame(3, {}))->data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(ReadWhole(dir_.File("lie.txt")).empty());
}

TEST_F(FileService, NamesStayInsideTheProgramDirectory) {
  // A sibling of the program directory whose path begins with the same text, so a plain comparison
  // of the leading characters would take it for a path inside.
  const std::string outside = dir_.path() + "-outside";
  std::filesystem::create_directories(outside);
  WriteWhole(outside + "/secret", {'s'});
  std::filesystem::create_directories(dir_.File("sub"));
  WriteWhole(dir_.File("sub/inner.txt"), {'i'});
  std::filesystem::create_symlink(outside + "/secret", dir_.File("link"));
  std::filesystem::create_symlink(outside, dir_.File("dirlink"));
  std::filesystem::create_symlink(dir_.File("sub/inner.txt"), dir_.File("inlink"));
  // A hard link has no target that could be resolved: its path lies inside the directory although
  // the file also has a name outside. Checking the resolved path alone would let it through.
  std::filesystem::create_hard_link(outside + "/secret", dir_.File("second"));
  const std::string absolute = outside + "/secret";
  const struct {
    const char* what;
    Bytes frame;
    uint16_t status;
  } cases[] = {
      {"read absolute", wbclient::FileNameFrame(4, absolute), 5},
      {"read with ..", wbclient::FileNameFrame(4, "sub\\..\\..\\" + std::filesystem::path(outside).filename().string() + "\\secret"), 5},
      {"read through a link out", wbclient::FileNameFrame(4, "link"), 5},
      {"read through a folder link out", wbclient::FileNameFrame(4, "dirlink\\secret"), 5},
      {"read a second name of a file outside", wbclient::FileNameFrame(4, "second"), 5},
      {"read a link that stays inside", wbclient::FileNameFrame(4, "inlink"), 0},
      {"read a sub-folder with a backslash", wbclient::FileNameFrame(4, "sub\\inner.txt"), 0},
      {"write over a link out", wbclient::FileOpenWriteFrame("link", 0), 2},
      {"write ..", wbclient::FileOpenWriteFrame("..", 0), 2},
      {"delete absolute", wbclient::FileNameFrame(10, absolute), 7},
      {"delete through a folder link out", wbclient::FileNameFrame(10, "dirlink\\secret"), 7},
      {"delete a link out", wbclient::FileNameFrame(10, "link"), 7},
      {"delete with ..", wbclient::FileNameFrame(10, "sub/../../x"), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Status(c.frame), c.status);
  }
  EXPECT_EQ(ReadWhole(outside + "/secret"), (Bytes{'s'})) << "nothing outside changed";
  // Confinement does not rule out sub-folders: a delete through a backslash path works as long as
  // it stays inside.
  EXPECT_EQ(Status(wbclient::FileNameFrame(10, "sub\\inner.txt")), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("sub/inner.txt")));
  // The folder lies beside the temporary program directory, so the test has to remove it itself.
  std::filesystem::remove_all(outside);
}

// A dropped connection in the middle of a write: "Config.bin" keeps its old
// contents (an empty one would move the runtime to the default port).
TEST_F(FileService, AWriteThatDoesNotCloseLeavesTheOldFileWhole) {
  WriteWhole(dir_.File("Config.bin"), {'o', 'l', 'd'});
  ASSERT_EQ(Status(wbclient::FileOpenWriteFrame("Config.bin", 0)), 0);
  EXPECT_EQ(ReadWhole(dir_.File("Config.bin")), (Bytes{'o', 'l', 'd'})) << "opening does not truncate";
  ASSERT_EQ(Status(wbclient::FileWriteFrame({'n', 'e'})), 0);
  // Ends the connection without the closing sub-command, so the two bytes already sent must never
  // become the file.
  link_.Close();
  ASSERT_TRUE(link_.Connect(port_));
  EXPECT_EQ(ReadWhole(dir_.File("Config.bin")), (Bytes{'o', 'l', 'd'}));
  // Opening a file for reading is enough to end the abandoned write, and its "Config.bin.writing"
  // file goes with it.
  ASSERT_EQ(Status(wbclient::FileNameFrame(4, "Config.bin")), 0) << "a new transfer drops the old one";
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Config.bin.writing")));
  EXPECT_EQ(link_.WriteFile("Config.bin", {'n', 'e', 'w'}), wbclient::TransferCrc(0xFFFFFFFF, (const uint8_t*)"new", 3));
  EXPECT_EQ(ReadWhole(dir_.File("Config.bin")), (Bytes{'n', 'e', 'w'}));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Config.bin.writing")));
}

TEST_F(FileService, AWriteBeyondTheTransferLimitFailsAndStoresNothing) {
  // The limit applies to the sum of the blocks: 800 bytes fit, and 201 more make 1001, one above
  // it.
  SetTransferSizeLimit(1000);
  ASSERT_EQ(Status(wbclient::FileOpenWriteFrame("big.bin", 0)), 0);
  EXPECT_EQ(Status(wbclient::FileWriteFrame(Bytes(800, 1))), 0);
  EXPECT_EQ(Status(wbclient::FileWriteFrame(Bytes(201, 2))), 3);
  EXPECT_EQ(Status(wbclient::FileFrame(3, {})), 4) << "the transfer was abandoned";
  // The limit is not tied to this fixture, so it is put back for the tests that follow.
  SetTransferSizeLimit(kDefaultTransferLimit);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("big.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("big.bin.writing")));
}

// A FIFO under the name would block an open until a peer came: the server
// would stop serving everyone. One left at the write's own file is replaced.
TEST_F(FileService, AFifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(dir_.File("pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir_.File("out.txt.writing").c_str(), 0644), 0);
  EXPECT_EQ(Status(wbclient::FileNameFrame(4, "pipe")), 5);
  EXPECT_EQ(Status(wbclient::FileOpenWriteFrame("pipe", 0)), 2);
  // The FIFO planted at "out.txt.writing" must not stop this write. Opening it for writing would
  // wait for a reader that never comes.
  EXPECT_EQ(link_.WriteFile("out.txt", {'o', 'k'}), wbclient::TransferCrc(0xFFFFFFFF, (const uint8_t*)"ok", 2));
  EXPECT_EQ(ReadWhole(dir_.File("out.txt")), (Bytes{'o', 'k'}));
  EXPECT_EQ(link_.Status(wbclient::AliveFrame()), 0) << "the server still serves";
}

// A peer that asks again and again for a file the service refuses gets one
// line for that name a minute, the next one telling how many went untraced;
// another name or another peer is a line of its own.
TEST_F(FileService, ARefusedReadIsTracedOncePerPeerAndNameAMinute) {
  const testing_support::TraceCapture capture;
  // The destructor releases the clock even when a failed ASSERT leaves the test early, so later
  // tests do not run with a frozen tick.
  struct FrozenTick {
    FrozenTick() { ClockFreezeTick(1000); }
    ~FrozenTick() { ClockReleaseAll(); }
  } frozen;
  ASSERT_EQ(mkfifo(dir_.File("pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir_.File("other").c_str(), 0644), 0);
  const auto refused = [&](const char* name, const char* peer) {
    return "File service: " + dir_.File(name) + " not read for peer " + peer + ": not a regular file";
  };
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Status(wbclient::FileNameFrame(4, "pipe")), 5) << i;
  ASSERT_EQ(Status(wbclient::FileNameFrame(4, "other")), 5);
  wbclient::TcpLink second;
  ASSERT_TRUE(second.Connect(port_, wbclient::kDefaultTimeout, "127.0.0.2"));
  const auto reply = second.File(wbclient::FileNameFrame(4, "pipe"));
  ASSERT_TRUE(reply && reply->status == 5);
  // Take returns what was traced since the last call and empties the capture. The 50 refusals for
  // the first name give one line, so 49 are held back so far.
  EXPECT_EQ(testing_support::TraceCapture::Take(), refused("pipe", "127.0.0.1") + "\n" +
                                                       refused("other", "127.0.0.1") + "\n" +
                                                       refused("pipe", "127.0.0.2") + "\n");

  // One millisecond short of the minute, so this request is held back too and raises the number
  // from 49 to 50. The next millisecond completes the minute, and the line that is then written
  // reports those 50.
  ClockStepTick(59999);
  ASSERT_EQ(Status(wbclient::FileNameFrame(4, "pipe")), 5);
  EXPECT_EQ(testing_support::TraceCapture::Take(), "");
  ClockStepTick(1);
  ASSERT_EQ(Status(wbclient::FileNameFrame(4, "pipe")), 5);
  EXPECT_EQ(testing_support::TraceCapture::Take(),
            refused("pipe", "127.0.0.1") + " [50 more like it not traced]\n");
}

// A link or a second name of an outside file left at "<name>.writing": the
// write goes to a file of its own, and the target becomes a regular file.
TEST_F(FileService, WhatLiesAtTheWritingNameIsNeverWrittenThrough) {
  const std::string outside = dir_.path() + "-outside";
  std::filesystem::create_directories(outside);
  const struct {
    const char* what;
    void (*plant)(const std::string& victim, const std::string& at);
  } cases[] = {
      {"a link", [](const std::string& victim, const std::string& at) { std::filesystem::create_symlink(victim, at); }},
      {"a second name",
       [](const std::string& victim, const std::string& at) { std::filesystem::create_hard_link(victim, at); }},
  };
  // Each round needs the writing name to be free again: creating a link where a file already
  // exists throws, so the second round also relies on the first write having cleaned up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWhole(outside + "/victim", {'v'});
    c.plant(outside + "/victim", dir_.File("Config.bin.writing"));
    EXPECT_EQ(link_.WriteFile("Config.bin", {'n', 'e', 'w'}), wbclient::TransferCrc(0xFFFFFFFF, (const uint8_t*)"new", 3));
    EXPECT_EQ(ReadWhole(outside + "/victim"), (Bytes{'v'}));
    // symlink_status does not follow links, so a Config.bin that had become a link to a regular
    // file would fail here.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir_.File("Config.bin"))));
    EXPECT_EQ(ReadWhole(dir_.File("Config.bin")), (Bytes{'n', 'e', 'w'}));
  }
  std::filesystem::remove_all(outside);
}

// A disk that fills up: the block is not stored whole, which is a failure,
// and the close fails and keeps the old file, even when later blocks fit.
TEST_F(FileService, AShortWriteFailsAndTheCloseKeepsTheOldFile) {
  WriteWhole(dir_.File("full.bin"), {'o', 'l', 'd'});
  ASSERT_EQ(Status(wbclient::FileOpenWriteFrame("full.bin", 0)), 0);
  const Bytes block(100, 0x5A);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. While it
  // is ignored, the write merely reports the failure.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // Only the soft limit is lowered, since a process may raise that again up to the hard limit
  // without privileges. Of the 100 bytes in the block, 60 can be stored.
  limited.rlim_cur = 60;
  setrlimit(RLIMIT_FSIZE, &limited);
  const uint16_t status = Status(wbclient::FileWriteFrame(block));
  // The limit holds for the whole process, so it is lifted before the status is checked and
  // anything else is written.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(Status(wbclient::FileWriteFrame({1, 2})), 0) << "the space came back";
  // The later block was accepted, but the file has a hole in its contents by then. The transfer
  // remembers the short write, and the close fails with 4 instead of replacing the old file.
  EXPECT_EQ(Status(wbclient::FileFrame(3, {})), 4);
  EXPECT_EQ(ReadWhole(dir_.File("full.bin")), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("full.bin.writing")));
}

// Requests sent back to back: two whole ones in one segment, and a third
// whose first part ends that segment exactly where the server's first look at
// the socket (one receive buffer) ends and whose rest comes later. Each gets
// its reply, in order, and every byte of them reaches the file.
TEST_F(FileService, PipelinedRequestsAreEachAnsweredInOrder) {
  Bytes first(600);
  Bytes second(700);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 13 + 1);
  const Bytes write_second = wbclient::FileWriteFrame(second);
  Bytes segment = wbclient::FileOpenWriteFrame("piped.bin", 0);
  const Bytes write_first = wbclient::FileWriteFrame(first);
  segment.insert(segment.end(), write_first.begin(), write_first.end());
  // The part of the third request that still fits into one receive buffer after the first two. The
  // checks below make sure the cut falls behind the start of its block and before its end.
  const size_t head = kCommBufferSize - segment.size();
  ASSERT_GT(head, 8u) << "the third request is cut inside its block";
  ASSERT_LT(head, write_second.size());
  segment.insert(segment.end(), write_second.begin(), write_second.begin() + static_cast<std::ptrdiff_t>(head));

  // An ASSERT inside the lambda leaves only the lambda, so a missing reply is reported by name and
  // the test goes on to the next step.
  const auto expect_reply = [&](uint8_t command, const char* to) {
    const auto reply = link_.Receive();
    ASSERT_TRUE(reply.has_value()) << "no reply to " << to;
    const auto file = wbclient::FileReplyOf(*reply);
    ASSERT_TRUE(file.has_value()) << to;
    EXPECT_EQ(file->command, command) << to;
    EXPECT_EQ(file->status, 0) << to;
  };
  ASSERT_TRUE(link_.Send(segment));
  // Both replies are awaited before the rest of the third request is sent, so the server must
  // answer the whole requests while an incomplete one is waiting in its buffer.
  expect_reply(1, "the open");
  expect_reply(2, "the first block");
  ASSERT_TRUE(link_.Send(Bytes(write_second.begin() + static_cast<std::ptrdiff_t>(head), write_second.end())));
  expect_reply(2, "the block cut in two");

  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  const auto close = link_.File(wbclient::FileFrame(3, {}));
  ASSERT_TRUE(close && close->status == 0 && close->data.size() == 4);
  // The checksum covers all 1300 bytes in the order they were sent, so a byte lost, doubled or
  // swapped at the cut would show here as well as in the file.
  EXPECT_EQ(wbclient::GetU32(close->data.data()), wbclient::TransferCrc(0xFFFFFFFF, whole.data(), whole.size()));
  EXPECT_EQ(ReadWhole(dir_.File("piped.bin")), whole);
}

}  // namespace
}  // namespace velmora::testing
