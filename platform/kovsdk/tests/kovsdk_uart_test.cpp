/*
 * Tests serial lines at two levels: the parsing of a configuration text into termios flags, which
 * needs no device, and uart_Open on a pseudo-terminal. The fixture maps COM7 to the slave end
 * through an environment variable and keeps the master end as the far side of the line. Bytes
 * written to the handle come out at the master, and the other way round.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_line.h"
#include "kovsdk_test_support.h"

namespace {

// A pty pair whose slave end stands for serial port COM7.
class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    env_.Set("KOVSDK_COM7", name);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }

  // Collects until the wanted number of bytes is there. A silence of two seconds, an error or a
  // closed line ends the loop early, so a failing test gets a short text and does not hang.
  std::string ReadMaster(size_t wanted) {
    std::string got;
    char buffer[64];
    while (got.size() < wanted) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  ScopedEnv env_;
  int master_ = -1;
  int slave_ = -1;
};

// The framing as set on a real line; a pty keeps only speed and stop bits.
TEST(LineSettingsTest, FollowTheConfigurationText) {
  struct Case {
    const char* text;
    uint32_t port;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // PARENB | PARODD | CMSPAR bits
    bool two_stop_bits;
  };
  // Fields left out or empty fall back to 9600 baud, 8 data bits, no parity and one stop bit; the
  // last row also shows that a colon after the port and spaces around a number are accepted. Mark
  // and space parity both use CMSPAR, with PARODD added for mark.
  const Case cases[] = {
      {"COM5,115200,N,8,1", 5, B115200, CS8, 0, false},
      {"COM7,19200,E,7,2", 7, B19200, CS7, PARENB, true},
      {"com12,4800,o,8,1", 12, B4800, CS8, PARENB | PARODD, false},
      {"COM1,9600,M,8,1", 1, B9600, CS8, PARENB | PARODD | CMSPAR, false},
      {"COM1,9600,S,5,1", 1, B9600, CS5, PARENB | CMSPAR, false},
      {"COM3", 3, B9600, CS8, 0, false},
      {"COM3:, 38400 ,,6", 3, B38400, CS6, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kovsim::LineSettings settings;
    ASSERT_TRUE(kovsim::ParseLineConfig(c.text, &settings));
    EXPECT_EQ(settings.port, c.port);
    termios tio{};
    ASSERT_TRUE(kovsim::ApplyLineSettings(settings, &tio));
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on; without CREAD
    // nothing would arrive.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw line";
    EXPECT_EQ(tio.c_oflag & OPOST, 0u) << "no output translation";
  }
}

TEST_F(UartTest, OpensTheMappedDeviceAndSetsItUp) {
  const int32_t handle = uart_Open("COM7,19200,E,7,2");
  ASSERT_GE(handle, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(handle, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B19200);
  EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  // VTIME counts in tenths of a second.
  EXPECT_EQ(tio.c_cc[VTIME], 1) << "reads wait at most 100 ms";
  uart_Close(handle);
}

TEST_F(UartTest, RefusesTextsItCannotSetUp) {
  // Most rows name COM7, which has a working device behind it, so their refusal comes from the
  // text and not from a failed open. The faults include an unknown speed, parity or size, a sixth
  // field, a sign and trailing letters.
  const char* texts[] = {
      "TTY7,9600,N,8,1", "COM,9600,N,8,1",  "COM256,9600,N,8,1", "COM7,12345,N,8,1", "COM7,9600,X,8,1",
      "COM7,9600,N,9,1", "COM7,9600,N,8,3", "COM7,96k,N,8,1",   "COM7,9600,N,8,1,0", "COMx",
      "COM7,-9600",      "COM7,9600,NN",
  };
  for (const char* text : texts) {
    EXPECT_EQ(uart_Open(text), -1) << text;
  }
  EXPECT_EQ(uart_Open(nullptr), -1);
}

TEST_F(UartTest, CarriesBytesBothWays) {
  const int32_t handle = uart_Open("COM7,115200,N,8,1");
  ASSERT_GE(handle, 0);
  // The line end is part of the test: output processing could turn the newline into a second
  // carriage return and newline.
  ASSERT_EQ(write(handle, "ping\r\n", 6), 6);
  EXPECT_EQ(ReadMaster(6), "ping\r\n") << "no line-end translation";

  ASSERT_EQ(write(master_, "pong", 4), 4);
  char buffer[8] = {};
  std::string got;
  // Reads may return nothing when their wait runs out, so up to 50 are made, about five seconds in
  // all.
  for (int tries = 0; tries < 50 && got.size() < 4; ++tries) {
    const ssize_t n = read(handle, buffer, sizeof buffer);  // waits at most 100 ms
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "pong");
  uart_Close(handle);
}

TEST_F(UartTest, APortHasOneUserAtATime) {
  const int32_t first = uart_Open("COM7,9600,N,8,1");
  ASSERT_GE(first, 0);
  // The lock belongs to the open file and not to the process, so a second open is refused even
  // within the same program. Closing the first handle releases it.
  EXPECT_EQ(uart_Open("COM7,9600,N,8,1"), -1);
  uart_Close(first);
  const int32_t again = uart_Open("COM7,9600,N,8,1");
  EXPECT_GE(again, 0);
  uart_Close(again);
}

TEST_F(UartTest, APortWithoutADeviceDoesNotOpen) {
  const auto dir = MakeScratchDir("kovsdk_uart");
  const std::string plain = (dir / "not-a-tty").string();
  // A plain file opens without trouble and is refused only by the terminal check, while the
  // missing path of COM8 already fails at the open.
  close(open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
  env_.Set("KOVSDK_COM8", (dir / "missing").string());
  env_.Set("KOVSDK_COM9", plain);
  EXPECT_EQ(uart_Open("COM8,9600,N,8,1"), -1);
  EXPECT_EQ(uart_Open("COM9,9600,N,8,1"), -1);
  std::filesystem::remove_all(dir);
}

TEST_F(UartTest, TheBackplaneLineOpensOnlyWhereItIsMapped) {
  env_.Unset("KOVSDK_COM0");
  EXPECT_EQ(uart_Open("COM0,115200,N,8,1"), -1);
  char name[256] = {};
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // The same text that was refused above now opens, so the mapping alone makes the difference.
  env_.Set("KOVSDK_COM0", name);
  const int32_t handle = uart_Open("COM0,115200,N,8,1");
  EXPECT_GE(handle, 0);
  uart_Close(handle);
  close(master);
  close(slave);
}

}  // namespace
