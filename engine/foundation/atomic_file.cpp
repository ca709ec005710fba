#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ReadWholeFile(fd, contents);
  ::close(fd);
  return read;
}

bool ReadWholeFile(int fd, std::vector<uint8_t>* contents) {
  contents->clear();
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    contents->insert(contents->end(), buffer, buffer + n);
  }
}

}  // namespace velmora
