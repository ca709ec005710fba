#include "foundation/atomic_file.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/trace_print.h"

namespace velmora {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* contents) {
  contents->clear();
  const int fd = OpenFileToRead(path);
  if (fd < 0) {
    const int error = errno;  // the trace may change it; the caller may read it
    if (const char* refusal = OwnFileRefusal(error)) {
      TracePrint("File %s not read: %s\n", TraceShown(path.c_str()).c_str(), refusal);
    }
    errno = error;
    return false;
  }
  const bool read = ReadWholeFile(fd, contents);
  const int error = errno;
  ::close(fd);
  errno = error;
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
