#include "vm/code_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/atomic_file.h"
#include "foundation/byte_order.h"
#include "foundation/code_crc.h"
#include "foundation/engine_address.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "foundation/transfer_limit.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

bool IsCodeKind(uint16_t kind) { return kind == kCodeBufferApplication || kind == kCodeBufferUpdate; }


// Size of a regular file; false when it cannot be taken.
bool RegularFileSize(const std::string& path, uint64_t* size) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

uint8_t* AllocateBlock(uint16_t kind, uint32_t n) {
  if (kind == kCodeBufferData) return reinterpret_cast<uint8_t*>(AllocateVmdb(n));
  return static_cast<uint8_t*>(std::calloc(n != 0 ? n : 1, 1));
}

void ReleaseBlock(uint16_t kind, uint8_t* block) {
  if (kind == kCodeBufferData) {
    FreeVmdb(reinterpret_cast<Vmdb*>(block));
  } else {
    std::free(block);
  }
}

void Clear(CodeBuffer* buffer) {
  buffer->flags = 0;
  buffer->lock_count = 0;
  buffer->size = 0;
  buffer->published = nullptr;
  buffer->block = nullptr;
}

bool WriteAll(int fd, const uint8_t* data, uint32_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<uint32_t>(n);
  }
  return true;
}

bool DataBlockMatchesDirectory(const uint8_t* block, uint32_t size) {
  if (size < kVmdbDirectorySize) return false;
  VmdbTable directory[kVmdbTableCount];
  std::memcpy(directory, block, sizeof directory);
  return ComputeVmdbSize(directory) == size;
}

}  // namespace

std::string CodeFilePath(uint16_t kind) {
  switch (kind) {
    case kCodeBufferApplication:
      return ProgramPath("j8.cod");
    case kCodeBufferData:
      return ProgramPath("j8.hot");
    case kCodeBufferUpdate:
      return ProgramPath("j8.upd");
    default:
      return "";
  }
}

std::string DownloadPath(uint16_t kind) { return CodeFilePath(kind) + ".part"; }

bool CodeCrcValid(const uint8_t* image, uint32_t length) {
  if (image == nullptr || length < 4) return false;
  return CodeCrc(image, length - 4) == LoadU32(image + length - 4);
}

uint16_t CreateCodeBuffer(CodeBuffer* buffer, uint32_t n) {
  if (buffer->block != nullptr) return 1;
  uint8_t* block = AllocateBlock(buffer->kind, n);
  if (block == nullptr) return 1;
  buffer->block = block;
  buffer->flags = kCodeBufferLoaded;
  buffer->lock_count = 0;
  buffer->size = n;
  buffer->published = nullptr;
  return 0;
}

uint16_t LoadCodeFile(CodeBuffer* buffer) {
  if (buffer->block != nullptr) return 1;
  const uint16_t kind = buffer->kind;
  if (kind != kCodeBufferApplication && kind != kCodeBufferData && kind != kCodeBufferUpdate) return 1;
  const std::string path = CodeFilePath(kind);
  uint64_t file_size = 0;
  if (!RegularFileSize(path, &file_size) || file_size == 0 || file_size > UINT32_MAX) return 1;
  const auto size = static_cast<uint32_t>(file_size);
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 1;
  uint8_t* block = AllocateBlock(kind, size);
  if (block == nullptr) {
    std::fclose(file);
    return 1;
  }
  bool ok = true;
  for (uint32_t position = 0; ok && position < size;) {
    const uint32_t piece = size - position < kCodeFilePiece ? size - position : kCodeFilePiece;
    ok = std::fread(block + position, piece, 1, file) == 1;
    position += piece;
  }
  std::fclose(file);
  if (ok && IsCodeKind(kind) && !CodeCrcValid(block, size)) {
    TracePrint("Invalid code (bad CRC)");
    ok = false;
  }
  // A saved block whose directory does not add up to its size would have
  // its tables laid out past its end.
  if (ok && kind == kCodeBufferData) ok = DataBlockMatchesDirectory(block, size);
  if (!ok) {
    ReleaseBlock(kind, block);
    Clear(buffer);
    return 1;
  }
  buffer->block = block;
  buffer->flags = kCodeBufferLoaded;
  buffer->lock_count = 0;
  buffer->size = size;
  buffer->published = nullptr;
  return 0;
}

uint16_t FreeCodeBuffer(CodeBuffer* buffer) {
  if (buffer->flags != kCodeBufferLoaded) return 1;
  ReleaseBlock(buffer->kind, buffer->block);
  Clear(buffer);
  return 0;
}

uint16_t LockCodeBuffer(CodeBuffer* buffer) {
  if ((buffer->flags & kCodeBufferLoaded) == 0 || buffer->lock_count == UINT16_MAX) return 1;
  ++buffer->lock_count;
  buffer->flags |= kCodeBufferLocked;
  buffer->published = buffer->block;
  return 0;
}

uint16_t UnlockCodeBuffer(CodeBuffer* buffer) {
  if ((buffer->flags & kCodeBufferLoaded) == 0 || (buffer->flags & kCodeBufferLocked) == 0) return 1;
  if (--buffer->lock_count == 0) {
    buffer->flags &= static_cast<uint16_t>(~kCodeBufferLocked);
    buffer->published = nullptr;
  }
  return 0;
}

uint16_t CreateCodeFile(CodeBuffer* buffer) {
  if (buffer->block != nullptr || !IsCodeKind(buffer->kind)) return 1;
  const int fd = CreateFreshFile(DownloadPath(buffer->kind), 0644);
  if (fd < 0) return 1;
  return close(fd) == 0 ? 0 : 1;
}

// Only the file the download began is appended to: a link or a second name
// put at "<file>.part" since then is refused, never written through.
uint16_t AppendCodeFile(CodeBuffer* buffer, const uint8_t* data, uint32_t length) {
  if (buffer->block != nullptr || !IsCodeKind(buffer->kind) || data == nullptr) return 1;
  const int fd = OpenOwnFile(DownloadPath(buffer->kind), O_WRONLY | O_APPEND);
  if (fd < 0) return 1;
  struct stat info{};
  bool ok = fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) + length <= TransferSizeLimit() &&
            WriteAll(fd, data, length);
  ok = close(fd) == 0 && ok;
  return ok ? 0 : 1;
}

uint16_t CodeFileExists(CodeBuffer* buffer) {
  if (buffer->block != nullptr || !IsCodeKind(buffer->kind)) return 1;
  const std::string stored = CodeFilePath(buffer->kind);
  const std::string part = DownloadPath(buffer->kind);
  uint64_t size = 0;
  struct stat info{};
  if (lstat(part.c_str(), &info) != 0 && errno == ENOENT) return RegularFileSize(stored, &size) && size != 0 ? 0 : 1;
  const int fd = OpenOwnFile(part, O_RDONLY);
  if (fd < 0) {
    unlink(part.c_str());  // not the download's own file: it never becomes the stored one
    return 1;
  }
  const bool placed = fstat(fd, &info) == 0 && info.st_size != 0 && fsync(fd) == 0 && PutFileInPlace(fd, part, stored);
  close(fd);
  return placed ? 0 : 1;
}

uint16_t SaveCodeFile(CodeBuffer* buffer) {
  if ((buffer->flags & kCodeBufferLoaded) == 0 || buffer->block == nullptr) return 1;
  if (buffer->kind != kCodeBufferApplication && buffer->kind != kCodeBufferData) return 1;
  // The old file stays whole until the new one is complete on disk.
  return WriteFileAtomically(CodeFilePath(buffer->kind), buffer->block, buffer->size) ? 0 : 1;
}

uint16_t DiscardCodeFile(uint16_t kind) {
  const std::string path = CodeFilePath(kind);
  if (path.empty()) return 1;
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  const int fd = OpenOwnFile(path, O_WRONLY | O_TRUNC);
  if (fd < 0) return 1;
  const bool emptied = fsync(fd) == 0;
  return close(fd) == 0 && emptied ? 0 : 1;
}

}  // namespace velmora
