// The serial port blocks on pty pairs: the block's port is the slave end
// (mapped to a COM number through the controller settings), the test plays
// the device on the master end.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "block_test_support.h"
#include "blocks/serial_port_table.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// A device on serial port COM<number>.
class Device {
 public:
  explicit Device(int number) : variable_("KOVSDK_COM" + std::to_string(number)) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) {
      path_ = name;
      setenv(variable_.c_str(), name, 1);
    }
  }
  ~Device() {
    unsetenv(variable_.c_str());
    close(master_);
    close(slave_);
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  void Send(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the device receives, until `wanted` bytes or a quiet spell.
  std::string Receive(size_t wanted, int quiet_ms = 5000) const {
    std::string got;
    char buffer[256];
    while (got.size() < wanted) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      const ssize_t n = read(master_, buffer, std::min(sizeof buffer, wanted - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // Nothing more arrives within a short while.
  bool Quiet() const { return Receive(1, 100).empty(); }
  // Whether another user could open the line now: no one holds it.
  bool Free() const {
    const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

 private:
  std::string variable_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;
};

// Runs `step` until `done` holds, at most ten seconds (bytes on a pty arrive
// at once, but a loaded machine may take its time).
template <class Step, class Done>
bool RunUntil(Step step, Done done) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  do {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < end);
  return false;
}

// SERIO: BOOL 1 run, 2 send; STRING 0 configuration, 1 data, 2 received;
// BOOL 3 port open, 4 data received, 5 send refused.
class Serio : public ::testing::Test {
 protected:
  Serio() : bench_(testing::HandlerOf("SERIO")) {
    bench_.Command(kBlockInstanceInit);
    bench_.SetText(0, "COM21,115200,N,8,1");
  }
  ~Serio() override { bench_.Command(kBlockInstanceExit); }
  void Run() { bench_.Execute({1, 2, 0, 1, 3, 4, 5, 2}); }

  Device device_{21};
  tools::BlockBench bench_;
};

TEST_F(Serio, ReceivesUpToItsStringAndSendsWhileSendIsTrue) {
  ASSERT_TRUE(device_.ok());
  StringValueAt(bench_.vmdb(), 2)->max = 3;
  bench_.SetBool(1, true);
  Run();
  ASSERT_TRUE(bench_.Bool(3));
  EXPECT_FALSE(bench_.Bool(4));
  device_.Send("hello");
  ASSERT_TRUE(RunUntil([&] { Run(); }, [&] { return bench_.Bool(4) != 0; }));
  EXPECT_EQ(bench_.Text(2), "hel") << "three characters; the rest stays in the port";
  EXPECT_EQ(StringValueAt(bench_.vmdb(), 2)->chars()[3], '\0');
  Run();
  EXPECT_EQ(bench_.Text(2), "lo");
  Run();
  EXPECT_FALSE(bench_.Bool(4));
  EXPECT_EQ(bench_.Text(2), "");

  bench_.SetText(1, "ab");
  bench_.SetBool(2, true);
  Run();
  Run();
  EXPECT_FALSE(bench_.Bool(5));
  EXPECT_EQ(device_.Receive(4), "abab") << "queued again while send stays TRUE";
  bench_.SetBool(2, false);
  Run();
  EXPECT_TRUE(device_.Quiet());

  bench_.SetBool(1, false);
  Run();
  EXPECT_FALSE(bench_.Bool(3));
  EXPECT_TRUE(device_.Free()) << "run FALSE closes the port";
}

TEST_F(Serio, ATextThatIsNotAComPortNeverOpens) {
  bench_.SetText(0, "TTY21,9600");
  bench_.SetBool(1, true);
  for (int i = 0; i < 3; ++i) Run();
  EXPECT_FALSE(bench_.Bool(3));
}

// A saved instance (a warm start) holds the numbers of a port that is gone:
// the block reads it as closed and opens it again at its next execution.
TEST_F(Serio, ASavedInstanceReopensItsPortAtItsNextExecution) {
  ASSERT_TRUE(device_.ok());
  bench_.SetBool(1, true);
  Run();
  ASSERT_TRUE(bench_.Bool(3));
  const std::vector<uint8_t> saved(bench_.instance(), bench_.instance() + bench_.instance_size());
  bench_.Command(kBlockInstanceExit);  // the stop closes it
  EXPECT_TRUE(device_.Free());

  tools::BlockBench warm(testing::HandlerOf("SERIO"));
  std::memcpy(warm.instance(), saved.data(), saved.size());
  warm.SetText(0, "COM21,115200,N,8,1");
  warm.SetBool(1, true);
  warm.Command(kBlockHotRestart);
  EXPECT_TRUE(device_.Free()) << "nothing opens before the execution";
  warm.SetText(1, "ok");
  warm.SetBool(2, true);
  warm.Execute({1, 2, 0, 1, 3, 4, 5, 2});
  EXPECT_TRUE(warm.Bool(3));
  EXPECT_EQ(device_.Receive(2), "ok");
  warm.Command(kBlockInstanceExit);
  EXPECT_TRUE(device_.Free());
}

// SERIO_B: BOOL 1 run; STRING 0 configuration; USINT arrays: send from 10,
// receive from 20, both of 10 elements; DINT 1-2 send offset and length,
// 3-4 receive offset and length; BOOL 2 open; DINT 5 queued, 6 received.
class SerioB : public ::testing::Test {
 protected:
  SerioB() : bench_(testing::HandlerOf("SERIO_B")) {
    bench_.Command(kBlockInstanceInit);
    bench_.SetText(0, "COM22,115200,N,8,1");
    for (uint16_t k = 0; k < 10; ++k) bench_.Set<uint8_t>(kTypeUsint, 10 + k, static_cast<uint8_t>('a' + k));
    bench_.SetBool(1, true);
  }
  ~SerioB() override { bench_.Command(kBlockInstanceExit); }
  void Run() { bench_.Execute({1, 0, 10, 10, 1, 2, 20, 10, 3, 4, 2, 5, 6}); }

  Device device_{22};
  tools::BlockBench bench_;
};

TEST_F(SerioB, SendsAndReceivesRangesThatFitTheirArrays) {
  ASSERT_TRUE(device_.ok());
  struct Case {
    int32_t offset, length;
    const char* sent;
  };
  const Case cases[] = {
      {2, 3, "cde"},   {0, 10, "abcdefghij"}, {9, 1, "j"},        {9, 2, ""},          {10, 1, ""},
      {-1, 2, ""},     {3, -2, ""},           {0, 11, ""},        {0x7FFFFFFF, 0x7FFFFFFF, ""},
      {1, 0x7FFFFFFF, ""}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.length));
    bench_.SetDint(1, c.offset);
    bench_.SetDint(2, c.length);
    Run();
    ASSERT_TRUE(bench_.Bool(2));
    EXPECT_EQ(bench_.Dint(5), static_cast<int32_t>(std::strlen(c.sent)));
    EXPECT_EQ(device_.Receive(std::strlen(c.sent)), c.sent);
  }
  EXPECT_TRUE(device_.Quiet());

  bench_.SetDint(2, 0);
  bench_.SetDint(3, 7);
  bench_.SetDint(4, 5);
  Run();
  EXPECT_EQ(bench_.Dint(6), 0) << "7 + 5 does not fit 10: nothing read";
  device_.Send("xyz");
  bench_.SetDint(4, 3);
  ASSERT_TRUE(RunUntil([&] { Run(); }, [&] { return bench_.Dint(6) == 3; }));
  EXPECT_EQ(bench_.Get<uint8_t>(kTypeUsint, 27), 'x');
  EXPECT_EQ(bench_.Get<uint8_t>(kTypeUsint, 29), 'z');
  Run();
  EXPECT_EQ(bench_.Dint(6), 0);

  bench_.SetBool(1, false);
  Run();
  EXPECT_FALSE(bench_.Bool(2));
  EXPECT_EQ(bench_.Dint(5), 0);
  EXPECT_TRUE(device_.Free());
}

// The library blocks on the port table. COM_OPEN: INT 1 port, DINT 1 baud,
// STRING 0 parity, USINT 2 data bits, 3 stop bits, BOOL 4 open.
class ComBlocks : public ::testing::Test {
 protected:
  static constexpr int16_t kPort = 23;

  ComBlocks() {
    open_.Set<int16_t>(kTypeInt, 1, kPort);
    open_.SetDint(1, 115200);
    open_.SetText(0, "N");
    open_.Set<uint8_t>(kTypeUsint, 2, 8);
    open_.Set<uint8_t>(kTypeUsint, 3, 1);
  }
  ~ComBlocks() override { CloseAllSerialPorts(); }

  bool Open(int16_t port) {
    open_.Set<int16_t>(kTypeInt, 1, port);
    open_.Execute({1, 1, 0, 2, 3, 4});
    return open_.Bool(4) != 0;
  }

  Device device_{kPort};
  tools::BlockBench open_{testing::HandlerOf("COM_OPEN")};
};

TEST_F(ComBlocks, OpenRefusesNumbersOutsideTheTableAndLeavesAnOpenPort) {
  ASSERT_TRUE(device_.ok());
  open_.SetBool(4, true);
  EXPECT_FALSE(Open(38));
  open_.SetBool(4, true);
  EXPECT_FALSE(Open(-1));
  EXPECT_TRUE(device_.Free());
  EXPECT_TRUE(Open(kPort));
  EXPECT_FALSE(device_.Free());
  const int32_t handle = SerialPortTableEntry(kPort)->handle;
  open_.SetBool(4, false);
  open_.SetText(0, "E");
  EXPECT_FALSE(Open(kPort)) << "an open port: nothing done, the output keeps its value";
  EXPECT_EQ(SerialPortTableEntry(kPort)->handle, handle);

  tools::BlockBench close(testing::HandlerOf("COM_CLOSE"));
  close.Set<int16_t>(kTypeInt, 1, kPort);
  close.Execute({1});
  EXPECT_TRUE(device_.Free());
  close.Set<int16_t>(kTypeInt, 1, -5);
  close.Execute({1});
}

// A parity text too long for the line's configuration text is refused rather
// than cut short, which would drop the data and stop bits behind it.
TEST_F(ComBlocks, OpenRefusesAParityTextTooLongForTheConfiguration) {
  ASSERT_TRUE(device_.ok());
  open_.SetText(0, "N" + std::string(40, ' '));
  open_.SetBool(4, true);
  EXPECT_FALSE(Open(kPort));
  EXPECT_TRUE(device_.Free());
}

// COM_SEND: INT 1 port, USINT array from 10 of 10 elements, INT 2 offset,
// 3 end, 4 queued.
TEST_F(ComBlocks, SendQueuesFromTheOffsetToTheEnd) {
  ASSERT_TRUE(device_.ok());
  ASSERT_TRUE(Open(kPort));
  tools::BlockBench send(testing::HandlerOf("COM_SEND"));
  for (uint16_t k = 0; k < 10; ++k) send.Set<uint8_t>(kTypeUsint, 10 + k, static_cast<uint8_t>('0' + k));
  send.Set<int16_t>(kTypeInt, 1, kPort);
  struct Case {
    int16_t offset, end;
    const char* sent;
  };
  const Case cases[] = {
      {2, 6, "2345"}, {2, 20, "23456789"}, {6, 6, ""}, {7, 3, ""}, {-2, 4, ""}, {0, -1, ""}, {0, 0x7FFF, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " to " + std::to_string(c.end));
    send.Set<int16_t>(kTypeInt, 2, c.offset);
    send.Set<int16_t>(kTypeInt, 3, c.end);
    send.Set<int16_t>(kTypeInt, 4, 99);
    send.Execute({1, 10, 10, 2, 3, 4});
    EXPECT_EQ(send.Get<int16_t>(kTypeInt, 4), static_cast<int16_t>(std::strlen(c.sent)));
    EXPECT_EQ(device_.Receive(std::strlen(c.sent)), c.sent);
  }
  EXPECT_TRUE(device_.Quiet());
}

// COM_SENDSTRING: INT 1 port, STRING 1 text, INT 2 offset, 3 queued.
TEST_F(ComBlocks, SendStringQueuesFromTheOffset) {
  ASSERT_TRUE(device_.ok());
  ASSERT_TRUE(Open(kPort));
  tools::BlockBench send(testing::HandlerOf("COM_SENDSTRING"));
  send.Set<int16_t>(kTypeInt, 1, kPort);
  send.SetText(1, "hello");
  struct Case {
    int16_t offset;
    const char* sent;
  };
  for (const Case& c : {Case{3, "lo"}, Case{0, "hello"}, Case{5, ""}, Case{9, ""}, Case{-1, ""}}) {
    SCOPED_TRACE(c.offset);
    send.Set<int16_t>(kTypeInt, 2, c.offset);
    send.Set<int16_t>(kTypeInt, 3, 99);
    send.Execute({1, 1, 2, 3});
    EXPECT_EQ(send.Get<int16_t>(kTypeInt, 3), static_cast<int16_t>(std::strlen(c.sent)));
    EXPECT_EQ(device_.Receive(std::strlen(c.sent)), c.sent);
  }
}

// COM_RECV: INT 1 port, USINT array from 10 of 10, INT 2 offset, 3 length,
// 4 received.
TEST_F(ComBlocks, ReceiveReadsIntoWhatIsLeftOfTheArray) {
  ASSERT_TRUE(device_.ok());
  tools::BlockBench recv(testing::HandlerOf("COM_RECV"));
  recv.Set<int16_t>(kTypeInt, 1, kPort);
  auto run = [&](int16_t offset, int16_t length) {
    recv.Set<int16_t>(kTypeInt, 2, offset);
    recv.Set<int16_t>(kTypeInt, 3, length);
    recv.Execute({1, 10, 10, 2, 3, 4});
    return recv.Get<int16_t>(kTypeInt, 4);
  };
  recv.Set<int16_t>(kTypeInt, 4, 42);
  EXPECT_EQ(run(0, 5), 42) << "a closed port: the output keeps its value";
  ASSERT_TRUE(Open(kPort));
  device_.Send("ABCDE");
  int16_t got = 0;
  ASSERT_TRUE(RunUntil([&] { got = run(8, 5); }, [&] { return got != 0; }));
  EXPECT_EQ(got, 2) << "offset 8 of 10 leaves room for 2";
  EXPECT_EQ(recv.Get<uint8_t>(kTypeUsint, 18), 'A');
  EXPECT_EQ(recv.Get<uint8_t>(kTypeUsint, 19), 'B');
  EXPECT_EQ(recv.Get<uint8_t>(kTypeUsint, 20), 0) << "nothing past the array";
  EXPECT_EQ(run(12, 5), 0);
  EXPECT_EQ(run(10, 5), 0);
  EXPECT_EQ(run(-1, 5), 0);
  EXPECT_EQ(run(0, -3), 0);
  EXPECT_EQ(run(0, 10), 3) << "the rest was still there";
  EXPECT_EQ(recv.Get<uint8_t>(kTypeUsint, 10), 'C');
}

// Every stop closes the ports of the table.
TEST_F(ComBlocks, CloseAllClosesEveryPortOfTheTable) {
  ASSERT_TRUE(device_.ok());
  Device other(24);
  ASSERT_TRUE(Open(kPort));
  ASSERT_TRUE(Open(24));
  CloseAllSerialPorts();
  EXPECT_TRUE(device_.Free());
  EXPECT_TRUE(other.Free());
  EXPECT_EQ(SerialIsOpen(SerialPortTableEntry(kPort)), 0);
}

}  // namespace
}  // namespace velmora
