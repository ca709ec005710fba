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

namespace {

// A name that keeps changing between the look and the open is given up after
// this many looks rather than chased.
constexpr int kOpenAttempts = 3;

// The descriptor's O_NONBLOCK dropped (it was only there so that a FIFO
// swapped in after the look could not hold the open), unless the caller
// asked for it: reads and writes of the file then behave as the caller's
// flags say.
bool KeepCallersBlocking(int fd, int flags) {
  if ((flags & O_NONBLOCK) != 0) return true;
  const int status = ::fcntl(fd, F_GETFL);
  return status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

// What is refused in what was opened as the caller's own file; 0 for none.
int OwnFileFault(int fd, const struct stat& opened, bool truncate) {
  if (!S_ISREG(opened.st_mode)) return kNotRegular;
  if (opened.st_nlink != 1) return kSeveralNames;
  if (truncate && ::ftruncate(fd, 0) != 0) return errno;
  return 0;
}

// One look at the name and the open that follows it: the descriptor, -1 with
// errno for a refusal or a failure, or -2 when the name changed between the
// look and the open and must be looked at again.
int OpenOnce(const std::string& path, int flags, uint32_t mode, struct stat* opened) {
  const int open_flags = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
    // Only a file this call makes: whatever appeared at the name meanwhile is
    // looked at first.
    const int fd = ::open(path.c_str(), open_flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode & 07777));
    if (fd < 0) return errno == EEXIST ? -2 : -1;
    if (::fstat(fd, opened) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  // Refused on the look alone: a device is never opened, since opening one
  // may already act on it.
  if (S_ISLNK(named.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISREG(named.st_mode)) {
    errno = kNotRegular;
    return -1;
  }
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  const int fd = ::open(path.c_str(), open_flags);
  if (fd < 0) return errno == ENOENT && (flags & O_CREAT) != 0 ? -2 : -1;
  if (::fstat(fd, opened) != 0 || !SameFile(named, *opened)) {
    ::close(fd);
    return -2;
  }
  return fd;
}

}  // namespace

int OpenOwnFile(const std::string& path, int flags, uint32_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    struct stat opened {};
    const int fd = OpenOnce(path, flags, mode, &opened);
    if (fd == -2) continue;
    if (fd < 0) return -1;
    int failure = OwnFileFault(fd, opened, (flags & O_TRUNC) != 0);
    if (failure == 0 && !KeepCallersBlocking(fd, flags)) failure = errno;
    if (failure != 0) {
      ::close(fd);
      errno = failure;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

int OpenFileToRead(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return -1;
  if (!S_ISREG(named.st_mode)) {
    errno = kNotRegular;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened {};
  int failure = 0;
  if (::fstat(fd, &opened) != 0) {
    failure = errno;
  } else if (!S_ISREG(opened.st_mode)) {
    failure = kNotRegular;  // swapped in after the look
  } else if (!KeepCallersBlocking(fd, O_RDONLY)) {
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
