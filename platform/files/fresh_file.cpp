#include "files/fresh_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {
namespace {

// What OpenOwnFile leaves in errno for a file it opened and then refused.
constexpr int kNotRegular = ENODEV;
constexpr int kSeveralNames = EMLINK;

bool WriteAll(int fd, const uint8_t* bytes, uint64_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int CreateFreshFile(const std::string& path, uint32_t mode) {
  if (path.empty()) return -1;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  if (fd < 0) return -1;
  // The mask of the process must not widen or narrow what the caller asked.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

int OpenOwnFile(const std::string& path, int flags, uint32_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777));
  if (fd < 0) return -1;
  struct stat st {};
  int failure = 0;
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if (!S_ISREG(st.st_mode)) {
    failure = kNotRegular;
  } else if (st.st_nlink != 1) {
    failure = kSeveralNames;
  } else if (truncate && ::ftruncate(fd, 0) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    ::close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

const char* OwnFileRefusal(int error) {
  switch (error) {
    case ELOOP: return "a link, which is not followed";
    case kNotRegular:  // also a device file without its device
    case EISDIR:
    case ENXIO: return "not a regular file";  // a FIFO without a reader, a socket
    case kSeveralNames: return "one of several names of a file";
    default: return nullptr;
  }
}

bool PutFileInPlace(int fd, const std::string& from, const std::string& to) {
  struct stat written {};
  struct stat named {};
  if (::fstat(fd, &written) != 0 || ::lstat(from.c_str(), &named) != 0) return false;
  if (!S_ISREG(named.st_mode) || !SameFile(written, named)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  SyncDirectoryOf(to);
  return true;
}

bool WriteFileAtomically(const std::string& path, const void* bytes, uint64_t size, uint32_t mode) {
  return WriteFileAside(path + ".tmp", path, bytes, size, mode);
}

bool WriteFileAside(const std::string& temporary, const std::string& path, const void* bytes, uint64_t size,
                    uint32_t mode) {
  const int fd = CreateFreshFile(temporary, mode);
  if (fd < 0) return false;
  // Once fsync has answered, the close can report nothing more about the bytes.
  const bool placed = WriteAll(fd, static_cast<const uint8_t*>(bytes), size) && ::fsync(fd) == 0 &&
                      PutFileInPlace(fd, temporary, path);
  const int failure = errno;  // the caller's to report, not the clean-up's
  ::close(fd);
  if (!placed) {
    ::unlink(temporary.c_str());
    errno = failure;
  }
  return placed;
}

}  // namespace velmora
