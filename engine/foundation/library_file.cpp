#include "foundation/library_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/fresh_file.h"
#include "foundation/library_error.h"
#include "foundation/library_extent.h"
#include "foundation/library_layout.h"

namespace velmora {
namespace {

// The reader of LibraryBytes over an open file; the first error it met.
struct FileSource {
  int fd;
  int error;
};

bool ReadFromFile(const void* source, uint64_t offset, void* out, size_t count) {
  auto* file = static_cast<FileSource*>(const_cast<void*>(source));
  auto* at = static_cast<uint8_t*>(out);
  while (count > 0) {
    const ssize_t n = ::pread(file->fd, at, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file->error = n < 0 ? errno : EIO;  // ended early: the file shrank meanwhile
      return false;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

std::string Truncated(uint64_t size, uint64_t declared) {
  if (declared == UINT64_MAX) return "damaged: its headers declare more bytes than a file can hold";
  return "truncated to " + std::to_string(size) + " of the " + std::to_string(declared) + " bytes its headers declare";
}

}  // namespace

std::string LibraryFileFault(const std::string& path) {
  const int fd = OpenFileToRead(path);
  if (fd < 0) {
    if (const char* refusal = OwnFileRefusal(errno)) return refusal;
    return errno == ENOENT ? "" : std::string("cannot be read (") + std::strerror(errno) + ")";
  }
  struct stat info{};
  FileSource source{fd, 0};
  std::string fault;
  if (::fstat(fd, &info) != 0) {
    fault = std::string("cannot be read (") + std::strerror(errno) + ")";
  } else {
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const LibraryBytes bytes{size, &ReadFromFile, &source};
    const uint64_t declared = DeclaredLibrarySize(bytes);
    if (source.error == 0 && IsTruncatedLibrary(declared, size)) {
      fault = Truncated(size, declared);
    } else if (source.error == 0) {
      fault = LibraryLayoutFault(bytes, static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
    }
    if (source.error != 0) fault = std::string("cannot be read (") + std::strerror(source.error) + ")";
  }
  ::close(fd);
  return fault;
}

void* OpenLibrary(const std::string& path, std::string* why) {
  std::string fault = LibraryFileFault(path);
  void* library = fault.empty() ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (library == nullptr && fault.empty()) fault = LibraryLoadError(path);  // first: it takes the loader's text
  if (why != nullptr) *why = fault;
  return library;
}

}  // namespace velmora
