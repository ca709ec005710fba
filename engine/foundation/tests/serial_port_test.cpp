/*
 * Drives the serial port functions against a pseudo-terminal, so that real reads, writes and a
 * writer thread run without hardware. The fixture publishes the slave's path in an environment
 * variable, a test opens it under the name COM11, and the master descriptor stands for the device.
 * Bytes given to SerialWrite pass through a ring and the writer thread before DeviceReads collects
 * them, while PortReads polls SerialRead for the other direction. Both helpers have a time limit,
 * so a fault shows as a short string and not as a hang. The last two tests use the ring buffer
 * alone, without a port.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/object_table.h"
#include "foundation/serial_port.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Linux keeps one directory per thread under /proc/self/task; the tests compare two counts to see
// a writer thread start or end.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A pty pair whose slave end is serial port COM11; the test plays the device
// on the master end.
class SerialPortTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    // Must precede the first SerialOpen of COM11. setenv copies the text, so the local buffer may
    // go out of scope.
    setenv("KOVSDK_COM11", name, 1);
    SerialInit(&port_);
  }
  void TearDown() override {
    // The port goes first, so that its writer thread has ended before the descriptors of the line
    // are closed.
    SerialClose(&port_);
    unsetenv("KOVSDK_COM11");
    close(master_);
    close(slave_);
  }

  // What the device receives, until `wanted` bytes or a quiet spell.
  std::string DeviceReads(size_t wanted, int quiet_ms = 1000) {
    std::string got;
    char buffer[512];
    while (got.size() < wanted) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      // Asks for no more than is still wanted, so a surplus stays in the pty for a later call.
      // AnIdlePortQueuesAtMost256Bytes relies on this when it asks for one byte more.
      const ssize_t n = read(master_, buffer, std::min(sizeof buffer, wanted - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // What the port has received, polled until `wanted` bytes or two seconds.
  std::string PortReads(size_t wanted) {
    std::string got;
    char buffer[64];
    const auto deadline = steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < wanted && steady_clock::now() < deadline) {
      // SerialRead returns at once, so an empty answer is followed by a short sleep; appending
      // zero bytes does no harm.
      const uint16_t n = SerialRead(&port_, sizeof buffer, buffer);
      if (n == 0) std::this_thread::sleep_for(milliseconds(1));
      got.append(buffer, n);
    }
    return got;
  }

  int master_ = -1;
  int slave_ = -1;
  SerialPort port_{};
};

TEST_F(SerialPortTest, OpensWritesReadsAndCloses) {
  EXPECT_EQ(SerialIsOpen(&port_), 0);
  // ThreadSanitizer starts a thread of its own beside the program's first:
  // one started and joined here keeps it out of the count.
  std::thread([] {}).join();
  const size_t threads = ThreadCount();
  ASSERT_EQ(SerialOpen(&port_, "COM11,9600,N,8,1"), 1);
  EXPECT_EQ(SerialIsOpen(&port_), 1);
  EXPECT_EQ(ThreadCount(), threads + 1) << "one writer thread per open port";

  EXPECT_EQ(SerialWrite(&port_, 5, "hello"), 5);
  EXPECT_EQ(DeviceReads(5), "hello");

  char buffer[16];
  EXPECT_EQ(SerialRead(&port_, sizeof buffer, buffer), 0) << "nothing there: no wait";
  ASSERT_EQ(write(master_, "reply", 5), 5);
  EXPECT_EQ(PortReads(5), "reply");

  SerialClose(&port_);
  EXPECT_EQ(SerialIsOpen(&port_), 0);
  // A close leaves -1, whereas a port whose opening was refused keeps 0, as the refusal test
  // expects.
  EXPECT_EQ(port_.handle, -1);
  EXPECT_EQ(port_.tx_queue, 0);
  EXPECT_EQ(ThreadCount(), threads) << "the writer thread has been joined";
  SerialClose(&port_);
  EXPECT_EQ(port_.handle, -1);
  EXPECT_EQ(SerialWrite(&port_, 5, "hello"), 0);
  EXPECT_EQ(SerialRead(&port_, sizeof buffer, buffer), 0);
}

TEST_F(SerialPortTest, AnOpenPortKeepsItsFirstConfiguration) {
  ASSERT_EQ(SerialOpen(&port_, "COM11,9600,N,8,1"), 1);
  const int32_t handle = port_.handle;
  // The text names another port, yet the answer is 1 and the handle stays: an open port does not
  // act on a second configuration.
  EXPECT_EQ(SerialOpen(&port_, "COM2,9600,N,8,1"), 1);
  EXPECT_EQ(port_.handle, handle);
}

TEST_F(SerialPortTest, RefusedTextsAndLinesLeaveThePortClosed) {
  EXPECT_EQ(SerialOpen(&port_, "TTY1,9600,N,8,1"), 0);
  EXPECT_EQ(port_.handle, 0);
  EXPECT_EQ(SerialOpen(&port_, nullptr), 0);
  // This text is well formed and its port has a path, so the refusal comes from opening the device
  // and not from parsing.
  setenv("KOVSDK_COM12", "/nonexistent/tty", 1);
  EXPECT_EQ(SerialOpen(&port_, "COM12,9600,N,8,1"), 0);
  unsetenv("KOVSDK_COM12");
  EXPECT_EQ(port_.handle, 0);
  EXPECT_EQ(SerialIsOpen(&port_), 0);
  EXPECT_EQ(SerialOpen(&port_, "com11,9600,n,8,1"), 1) << "the prefix in any letter case";
}

TEST_F(SerialPortTest, AnIdlePortQueuesAtMost256Bytes) {
  ASSERT_EQ(SerialOpen(&port_, "COM11,115200,N,8,1"), 1);
  std::string bytes(300, '\0');
  // The first 256 bytes hold each value once, so a lost or swapped byte shows. Among them is 10,
  // the newline, which a terminal line with output processing would expand to two bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  EXPECT_EQ(SerialWrite(&port_, 300, bytes.data()), 256);
  EXPECT_EQ(DeviceReads(256), bytes.substr(0, 256)) << "in order, the rest dropped";
  // 300 - 256 = 44 bytes were refused; none of them may turn up late.
  EXPECT_EQ(DeviceReads(1, 100), "");
}

TEST_F(SerialPortTest, ALineThatRefusesBytesFillsTheRingAndLosesNothing) {
  ASSERT_EQ(SerialOpen(&port_, "COM11,115200,N,8,1"), 1);
  // The device reads nothing: the pty buffer fills, then the ring.
  uint32_t queued = 0;
  uint8_t chunk[256];
  auto quiet_since = steady_clock::now();
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  // Ends once no byte has been taken for 200 ms, which means that pty and ring are both full; the
  // 20 seconds bound a line that never fills.
  while (steady_clock::now() - quiet_since < milliseconds(200) && steady_clock::now() < give_up) {
    // The pattern continues from the bytes taken so far: after a partial write that brings queued
    // to 100, the next chunk begins with 100 again. As 251 does not divide 256, a lost chunk would
    // shift the pattern by 5 and be noticed.
    for (uint32_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<uint8_t>((queued + i) % 251);
    const uint16_t n = SerialWrite(&port_, sizeof chunk, chunk);
    queued += n;
    if (n != 0) quiet_since = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(n == sizeof chunk ? 0 : 2));
  }
  ASSERT_LT(steady_clock::now(), give_up);
  EXPECT_EQ(SerialWrite(&port_, 10, chunk), 0) << "a full ring takes nothing";

  // Reading frees the pty, which lets the writer thread go on emptying the ring, so the total
  // exceeds what the pty held at first.
  const std::string received = DeviceReads(queued);
  ASSERT_EQ(received.size(), queued);
  for (uint32_t i = 0; i < queued; ++i) {
    ASSERT_EQ(static_cast<uint8_t>(received[i]), i % 251) << "byte " << i;
  }
}

TEST_F(SerialPortTest, CloseStopsAWriterThatTheLineHolds) {
  ASSERT_EQ(SerialOpen(&port_, "COM11,115200,N,8,1"), 1);
  // Counted while the port is open, so the writer is included and one thread fewer is expected
  // after the close.
  const size_t threads = ThreadCount();
  uint8_t chunk[256] = {};
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  // Stops at the first write that finds the ring full, so that the close comes while bytes are
  // still undelivered and nobody reads them.
  while (SerialWrite(&port_, sizeof chunk, chunk) != 0 && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  const auto before = steady_clock::now();
  SerialClose(&port_);
  EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(ThreadCount(), threads - 1);
}

TEST_F(SerialPortTest, ARecordFromElsewhereReadsAsClosed) {
  ASSERT_EQ(SerialOpen(&port_, "COM11,9600,N,8,1"), 1);
  // Copies the handle and queue numbers, not the line behind them; after the close below they name
  // objects that are gone.
  SerialPort copy = port_;
  SerialClose(&port_);
  EXPECT_EQ(SerialIsOpen(&copy), 0) << "the copy's numbers died with the line";
  EXPECT_EQ(SerialWrite(&copy, 3, "abc"), 0);
  SerialClose(&copy);
  EXPECT_NE(copy.handle, -1) << "closing a dead record touches nothing";

  SerialPort saved{};
  // Non-zero numbers without a live object behind them must not count as an open port, or the
  // SerialOpen below would return early and keep them.
  saved.handle = 0x12345;  // as "j8.hot" might bring it back
  saved.tx_queue = 0x23456;
  EXPECT_EQ(SerialIsOpen(&saved), 0);
  EXPECT_EQ(SerialOpen(&saved, "COM11,9600,N,8,1"), 1) << "opened afresh in place";
  EXPECT_NE(saved.handle, 0x12345);
  EXPECT_EQ(SerialWrite(&saved, 2, "ok"), 2);
  EXPECT_EQ(DeviceReads(2), "ok");
  SerialClose(&saved);
}

TEST(RingBufferTest, UsesEveryByteAndKeepsOrderAcrossTheWrap) {
  EXPECT_EQ(RingCreate(0), nullptr);
  RingBuffer* ring = RingCreate(4);
  ASSERT_NE(ring, nullptr);
  uint8_t out[8] = {};
  EXPECT_EQ(RingPut(ring, "abcd", 4), 4u);
  // A ring that uses every byte cannot tell full from empty by its positions alone, hence this
  // mark.
  EXPECT_EQ(ring->full, 1u);
  EXPECT_EQ(RingPut(ring, "e", 1), 0u);
  EXPECT_EQ(RingGet(ring, out, 4), 4u);
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
  EXPECT_EQ(RingPut(ring, "xy", 2), 2u);
  EXPECT_EQ(RingGet(ring, out, 3), 2u);
  EXPECT_EQ(std::memcmp(out, "xy", 2), 0);

  // Six bytes have passed through four places, so writing resumes at place 2: '1' and '2' go to
  // the end, '3' and '4' to the start, and "56" finds no room.
  EXPECT_EQ(RingPut(ring, "123456", 6), 4u) << "wraps around the end";
  EXPECT_EQ(RingGet(ring, out, 2), 2u);
  EXPECT_EQ(RingPut(ring, "78", 2), 2u);
  EXPECT_EQ(RingGet(ring, out, 8), 4u);
  // "12" left and "78" came in behind "34", so the order holds across the wrap.
  EXPECT_EQ(std::memcmp(out, "3478", 4), 0);

  RingPut(ring, "zz", 2);
  RingClear(ring);
  EXPECT_EQ(RingGet(ring, out, 8), 0u);
  EXPECT_EQ(RingPut(ring, "abcd", 4), 4u);
  RingFree(ring);
}

TEST(RingBufferTest, WriteAfterHundredQueuedTakesTheRest) {
  RingBuffer* ring = RingCreate(kSerialTxRingSize);
  uint8_t bytes[300] = {};
  EXPECT_EQ(RingPut(ring, bytes, 100), 100u);
  // 256 - 100 leaves 156 of the 200 bytes asked for.
  EXPECT_EQ(RingPut(ring, bytes, 200), 156u);
  RingFree(ring);
}

}  // namespace
}  // namespace velmora
