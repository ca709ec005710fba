#include "files/fresh_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {
namespace {

// What OpenOwnFile and OpenFileToRead leave in errno for what they refused.
constexpr int kNotRegular = ENODEV;
constexpr int kSeveralNames = EMLINK;
// A file held but not reopened: /proc/self/fd leads nowhere.
constexpr int kNoProcSelf = EOPNOTSUPP;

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

// A missing name that a file takes before this call can make its own is
// looked at again, this many times at most, rather than chased.
constexpr int kOpenAttempts = 3;

// What the caller's flags ask of the open itself, without what this file
// does in steps of its own.
int AccessFlags(int flags) { return flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW); }

// What lies at `path`, held but not opened for use: an O_PATH descriptor
// reads and writes nothing, so a FIFO held so is not waited on and a device
// is not acted on. `follow` takes a link to what it leads to, else the link
// itself is held.
int HoldName(const std::string& path, bool follow) {
  return ::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// The file a descriptor holds, opened anew with `flags`: /proc/self/fd/N
// leads to that very file, whatever its name names by now.
int OpenHeld(int held, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  const int fd = ::open(self.c_str(), flags | O_CLOEXEC);
  // The descriptor is open, so only /proc/self can be missing here: no /proc
  // is mounted, or one of a PID namespace this process is not in. The caller
  // must not take it for a missing file and make or replace one.
  if (fd < 0 && errno == ENOENT) errno = kNoProcSelf;
  return fd;
}

// The held file opened with `flags` when `refused` (given its status) is 0;
// -1 with errno otherwise. The held descriptor is closed either way.
template <class Refused>
int OpenIfAccepted(int held, int flags, Refused refused) {
  struct stat named {};
  int failure = ::fstat(held, &named) != 0 ? errno : refused(named);
  int fd = -1;
  if (failure == 0 && (fd = OpenHeld(held, flags)) < 0) failure = errno;
  ::close(held);
  if (fd < 0) errno = failure;
  return fd;
}

// What is refused at the name of the caller's own file; 0 for none.
int OwnNameFault(const struct stat& named, int flags) {
  if (S_ISLNK(named.st_mode)) return ELOOP;
  if (!S_ISREG(named.st_mode)) return kNotRegular;
  if (named.st_nlink != 1) return kSeveralNames;
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return EEXIST;
  return 0;
}

// The caller's own file at `path`: the descriptor, -1 with errno for a
// refusal or a failure, or -2 when a missing name was taken by something
// else before this call could make the file, and must be looked at again.
int OpenOwnOnce(const std::string& path, int flags, uint32_t mode) {
  const int held = HoldName(path, false);
  if (held >= 0) {
    return OpenIfAccepted(held, AccessFlags(flags),
                          [flags](const struct stat& named) { return OwnNameFault(named, flags); });
  }
  if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
  // O_EXCL follows nothing and opens nothing that was there: the file is
  // this call's own, new and empty.
  const int fd = ::open(path.c_str(), AccessFlags(flags) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777));
  return fd < 0 && errno == EEXIST ? -2 : fd;
}

// A second name made after the look is refused as well; the file is emptied
// only once it is known to be the caller's own. 0, or the errno of the fault.
int OwnFileFault(int fd, bool truncate) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return errno;
  if (opened.st_nlink != 1) return kSeveralNames;
  if (truncate && ::ftruncate(fd, 0) != 0) return errno;
  return 0;
}

}  // namespace

int OpenOwnFile(const std::string& path, int flags, uint32_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int fd = OpenOwnOnce(path, flags, mode);
    if (fd == -2) continue;
    if (fd < 0) return -1;
    if (const int failure = OwnFileFault(fd, (flags & O_TRUNC) != 0); failure != 0) {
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
  const int held = HoldName(path, true);
  if (held < 0) return -1;
  return OpenIfAccepted(held, O_RDONLY,
                        [](const struct stat& named) { return S_ISREG(named.st_mode) ? 0 : kNotRegular; });
}

const char* OwnFileRefusal(int error) {
  switch (error) {
    case ELOOP: return "a link, which is not followed";
    case kNotRegular:  // also a device file without its device
    case EISDIR:
    case ENXIO: return "not a regular file";  // a FIFO without a reader, a socket
    case kSeveralNames: return "one of several names of a file";
    case kNoProcSelf: return "/proc is missing or does not show this process";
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
