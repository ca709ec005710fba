/*
 * Reads a descriptor to its end in blocks of up to 4096 bytes; the variant taking a path opens and
 * closes the file around that loop.
 */
#include "files/file_contents.h"

#include <unistd.h>

#include <cerrno>

#include "files/fresh_file.h"

namespace velmora {

bool ReadWholeFile(int fd, std::vector<uint8_t>* contents) {
  contents->clear();
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The bytes read before the failure stay in contents, so callers must go by the result.
    if (n < 0) return false;
    if (n == 0) return true;
    contents->insert(contents->end(), buffer, buffer + n);
  }
}

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>* contents) {
  contents->clear();
  const int fd = OpenFileToRead(path);
  if (fd < 0) return false;
  const bool read = ReadWholeFile(fd, contents);
  const int error = errno;  // the close must not hide why the read failed
  ::close(fd);
  errno = error;
  return read;
}

}  // namespace velmora
