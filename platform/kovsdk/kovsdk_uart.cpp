// Serial lines: the port map and the line set-up of uart_Open.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_line.h"
#include "kovsdk/kovsdk_settings.h"

namespace {

bool SetUpLine(int fd, const kovsim::LineSettings& settings) {
  termios tio{};
  return tcgetattr(fd, &tio) == 0 && kovsim::ApplyLineSettings(settings, &tio) && tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

extern "C" {

int32_t uart_Open(const char* config) {
  kovsim::LineSettings settings;
  if (!kovsim::ParseLineConfig(config, &settings)) return -1;
  const std::string device = kovsim::ComDevice(settings.port);
  // Non-blocking so that the open never waits for a modem line.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  // A serial port has one user at a time, as on the controller.
  if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 || !SetUpLine(fd, settings)) {
    close(fd);
    return -1;
  }
  tcflush(fd, TCIOFLUSH);
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void uart_Close(int32_t handle) {
  if (handle < 0) return;
  // Pending output would hold close() until it drained.
  tcflush(handle, TCOFLUSH);
  close(handle);
}

}  // extern "C"
