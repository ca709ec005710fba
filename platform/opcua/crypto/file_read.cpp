/*
 * Reads a file in pieces up to a size limit, handing over either the whole contents or none.
 */
#include "opcua/crypto/file_read.h"

#include <unistd.h>

#include <cerrno>

#include "files/fresh_file.h"

namespace velmora::opcua::crypto {

bool readRegularFile(const std::string& path, size_t max_size, std::string& contents) {
  contents.clear();
  const int fd = velmora::OpenFileToRead(path);
  if (fd < 0) return false;
  char buffer[16384];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    // Tested before appending, so `contents` never grows past the limit.
    if (contents.size() + static_cast<size_t>(n) > max_size) {
      error = EFBIG;
      break;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The error was kept aside because close may overwrite errno.
  if (error != 0) {
    contents.clear();
    errno = error;
    return false;
  }
  return true;
}

}  // namespace velmora::opcua::crypto
