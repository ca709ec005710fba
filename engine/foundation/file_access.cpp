#include "foundation/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/fresh_file.h"
#include "foundation/object_table.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"

namespace velmora {
namespace {

constexpr uint32_t kLineLimit = 255;
constexpr size_t kCopyChunk = 64;
constexpr uint32_t kParentFolderSize = 1024;
// What a new file gets, less the process's mask, as fopen gives it.
constexpr uint32_t kNewFileMode = 0666;

FILE* Stream(FileHandle file) { return file == 0 ? nullptr : static_cast<FILE*>(ObjectPtr(file, ObjectKind::File)); }

// A refusal of what lies at a name, traced with the name as a trace may show
// it (the program chose it; a line end in it must not forge a trace line).
void TraceRefusal(const std::string& native, const char* not_done) {
  const int error = errno;  // the trace may change it; the caller reads it
  if (const char* refusal = OwnFileRefusal(error)) {
    TracePrint("File %s %s: %s\n", TraceShown(native.c_str()).c_str(), not_done, refusal);
  }
  errno = error;
}

// The file a program writes may lie in a folder others can write to: a
// link, a second name of a file elsewhere or a FIFO planted at its name is
// refused with a trace, never written through. The descriptor, or -1.
int OpenForWriting(const std::string& native, int flags) {
  const int fd = OpenOwnFile(native, flags, kNewFileMode);
  if (fd < 0) TraceRefusal(native, "not written");
  return fd;
}

// Only a regular file is read: a FIFO at the name would hold the cycle for
// good, a device would be acted on. Refused with a trace; the descriptor, or -1.
int OpenForReading(const std::string& native) {
  const int fd = OpenFileToRead(native);
  if (fd < 0) TraceRefusal(native, "not read");
  return fd;
}

// A stream over a descriptor, which is closed when no stream can be had.
FILE* StreamOver(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) close(fd);
  return stream;
}

// Opens with a stdio mode ("rb", "wb", "ab"); the stream is not inherited by
// programs the runtime starts.
FileHandle Open(const char* path, const char* mode) {
  if (path == nullptr) return 0;
  const std::string native = NativePath(path);
  FILE* stream = nullptr;
  if (mode[0] == 'r') {
    stream = StreamOver(OpenForReading(native), mode);
  } else {
    const int flags = O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
    stream = StreamOver(OpenForWriting(native, flags), mode);
  }
  if (stream == nullptr) return 0;
  const FileHandle file = ObjectAdd(ObjectKind::File, stream);
  if (file == 0) std::fclose(stream);
  return file;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void FillStatus(FileStatus* status, bool folder, uint64_t size) {
  status->mode = folder ? kStatFolder : kStatFile;
  status->size = folder ? 0 : static_cast<uint32_t>(size);
}

// The first entry of the folder that matches a pattern with '*' or '?'.
int32_t StatFirstMatch(const std::string& native, FileStatus* status) {
  const size_t slash = native.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? native : native.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 2;
  int32_t result = 2;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;
    FillStatus(status, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size));
    result = 0;
    break;
  }
  closedir(dir);
  return result;
}

}  // namespace

FileHandle FileOpen(const char* path, uint8_t write) { return Open(path, write != 0 ? "wb" : "rb"); }

FileHandle FileOpenAppend(const char* path) {
  const FileHandle file = Open(path, "ab");
  if (file != 0) return file;
  // What was refused at the name, and traced so, is not tried again to be
  // refused and traced a second time.
  if (OwnFileRefusal(errno) != nullptr) return 0;
  return Open(path, "wb");
}

int32_t FileClose(FileHandle file) {
  if (file == 0) return 0;
  FILE* stream = Stream(file);
  if (stream == nullptr) return -1;
  ObjectRemove(file);
  return std::fclose(stream) == 0 ? 0 : -1;
}

int32_t FileEof(FileHandle file) {
  FILE* stream = Stream(file);
  return stream == nullptr ? 1 : (std::feof(stream) != 0 ? 1 : 0);
}

int32_t FileRead(FileHandle file, void* buffer, uint32_t count) {
  FILE* stream = Stream(file);
  if (stream == nullptr || buffer == nullptr || count == 0) return 0;
  return std::fread(buffer, count, 1, stream) == 1 ? 1 : 0;
}

int32_t FileWrite(FileHandle file, const void* bytes, uint32_t count) {
  FILE* stream = Stream(file);
  if (stream == nullptr || bytes == nullptr || count == 0) return 0;
  return std::fwrite(bytes, count, 1, stream) == 1 ? 1 : 0;
}

uint32_t FileReadLine(FileHandle file, char* buffer, uint32_t size) {
  FILE* stream = Stream(file);
  if (stream == nullptr || buffer == nullptr) return 0;
  uint32_t i = 0;
  while (i < size && i < kLineLimit && std::feof(stream) == 0) {
    const int c = std::fgetc(stream);
    if (c == EOF || c == '\n') break;
    if (c == '\r') continue;
    buffer[i++] = static_cast<char>(c);
  }
  buffer[i] = '\0';
  return i;
}

int32_t FileWriteLine(FileHandle file, const char* text) {
  if (text == nullptr) return 0;
  if (FileWrite(file, text, static_cast<uint32_t>(std::strlen(text))) == 0) return 0;
  return FileWrite(file, "\r\n", 2);
}

int32_t FileExists(const char* path) { return AccessFile(path, 0) == 0 ? 1 : 0; }

uint32_t FileSize(const char* path) {
  FileStatus status{};
  return StatFile(path, &status) == 0 ? status.size : 0;
}

int32_t FileCopy(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) return 0;
  const std::string from = NativePath(source);
  const std::string to = NativePath(target);
  FILE* in = StreamOver(OpenForReading(from), "rb");
  if (in == nullptr) return 0;
  // The target is emptied only once it is known not to be the source itself
  // under another name: the copy would destroy what it copies.
  const int out_fd = OpenForWriting(to, O_WRONLY | O_CREAT);
  struct stat source_stat {};
  struct stat target_stat {};
  const bool distinct = out_fd >= 0 && fstat(fileno(in), &source_stat) == 0 && fstat(out_fd, &target_stat) == 0 &&
                        (target_stat.st_dev != source_stat.st_dev || target_stat.st_ino != source_stat.st_ino);
  if (!distinct || ftruncate(out_fd, 0) != 0) {
    if (out_fd >= 0) close(out_fd);
    std::fclose(in);
    return 0;
  }
  FILE* out = StreamOver(out_fd, "wb");
  if (out == nullptr) {
    std::fclose(in);
    return 0;
  }
  char chunk[kCopyChunk];
  bool complete = true;
  size_t got = 0;
  do {
    got = std::fread(chunk, 1, sizeof chunk, in);
    complete = std::fwrite(chunk, 1, got, out) == got;
  } while (complete && got == sizeof chunk);
  // A read error or a write that only fails when flushed is no copy either.
  if (std::ferror(in) != 0) complete = false;
  if (std::fclose(out) != 0) complete = false;
  std::fclose(in);
  return complete ? 1 : 0;
}

int32_t FileDelete(const char* path) { return DeleteFileByName(path) == 0 ? 1 : 0; }

int32_t FileRename(const char* old_path, const char* new_path) {
  return MoveFileByName(old_path, new_path) == 0 ? 1 : 0;
}

int32_t DeleteFileByName(const char* path) {
  if (path == nullptr) return 1;
  return unlink(NativePath(path).c_str()) == 0 ? 0 : 1;
}

int32_t MoveFileByName(const char* old_path, const char* new_path) {
  if (old_path == nullptr || new_path == nullptr) return -1;
  const std::string from = NativePath(old_path);
  const std::string to = NativePath(new_path);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE.
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) return -1;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int32_t AccessFile(const char* path, int32_t mode) {
  if (path == nullptr) return -1;
  const std::string native = NativePath(path);
  switch (mode) {
    case 0:
    case 4: {
      // Non-blocking so that a FIFO does not hold the caller.
      const int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return -1;
      close(fd);
      return 0;
    }
    case 2: return access(native.c_str(), W_OK) == 0 ? 0 : -1;
    case 6: return access(native.c_str(), R_OK | W_OK) == 0 ? 0 : -1;
    default: return -1;
  }
}

int32_t StatFile(const char* path, FileStatus* status) {
  if (path == nullptr || status == nullptr) return -1;
  const size_t length = std::strlen(path);
  if (length >= 2 && std::strcmp(path + length - 2, "..") == 0 && (length == 2 || IsSeparator(path[length - 3]))) {
    status->mode = kStatFolder;
    status->size = kParentFolderSize;
    return 0;
  }
  const std::string native = NativePath(path);
  const size_t slash = native.rfind('/');
  if (native.find_first_of("*?", slash == std::string::npos ? 0 : slash + 1) != std::string::npos) {
    return StatFirstMatch(native, status);
  }
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) return 2;
  FillStatus(status, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size));
  return 0;
}

}  // namespace velmora
