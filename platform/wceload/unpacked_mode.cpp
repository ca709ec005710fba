#include "wceload/unpacked_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "files/fresh_file.h"

namespace velmora {
namespace {

constexpr std::string_view kElfMagic("\x7f" "ELF", 4);
constexpr std::string_view kScriptMagic("#!", 2);

// Up to `size` bytes from the start of the file; -1 on a read error.
ssize_t ReadHead(int fd, char* head, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, head + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool IsProgram(std::string_view head) { return head.starts_with(kElfMagic) || head.starts_with(kScriptMagic); }

bool SetUnpackedMode(const std::string& path, std::string* message) {
  // What the cabinet unpacked, and nothing put at its name since: a FIFO
  // there would hold the install, a link or a second name would give the
  // mode to a file elsewhere.
  const int fd = OpenOwnFile(path, O_RDONLY);
  if (fd < 0) {
    const char* refusal = OwnFileRefusal(errno);
    *message = path + ": " + (refusal != nullptr ? refusal : std::strerror(errno));
    return false;
  }
  char head[kElfMagic.size()];
  const ssize_t n = ReadHead(fd, head, sizeof head);
  const bool done = n >= 0 && fchmod(fd, IsProgram({head, static_cast<size_t>(n)}) ? kProgramMode : kFileMode) == 0;
  if (!done) *message = path + ": " + std::strerror(errno);
  close(fd);
  return done;
}

}  // namespace velmora
