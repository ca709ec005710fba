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
#include "foundation/code_image.h"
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

// The file's size in words when it cannot be loaded: empty when it can.
std::string SizeFailure(const std::string& path, uint64_t* size) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "the file is missing";
    return std::string("the file cannot be reached (") + std::strerror(errno) + ")";
  }
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  *size = static_cast<uint64_t>(info.st_size);
  if (*size == 0) return "the file is empty";
  if (*size > UINT32_MAX) return std::to_string(*size) + " bytes, too large";
  return "";
}

// The whole file in 4096-byte pieces into a new block; empty on success.
std::string ReadBlock(const std::string& path, uint16_t kind, uint32_t size, uint8_t** block) {
  // Looked at again as it is opened: a FIFO swapped in since the size was
  // taken must not hold the start.
  const int fd = OpenFileToRead(path);
  FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    const char* refusal = OwnFileRefusal(error);
    return refusal != nullptr ? refusal : std::string("the file cannot be opened (") + std::strerror(error) + ")";
  }
  *block = AllocateBlock(kind, size);
  if (*block == nullptr) {
    std::fclose(file);
    return "no memory for its " + std::to_string(size) + " bytes";
  }
  std::string failure;
  for (uint32_t position = 0; failure.empty() && position < size;) {
    const uint32_t piece = size - position < kCodeFilePiece ? size - position : kCodeFilePiece;
    if (std::fread(*block + position, piece, 1, file) != 1) {
      failure = std::ferror(file) ? std::string("reading it failed (") + std::strerror(errno) + ")"
                                  : "the file ended before its " + std::to_string(size) + " bytes";
    }
    position += piece;
  }
  std::fclose(file);
  return failure;
}

// What is wrong with the contents; empty when they may be used.
std::string ContentFailure(uint16_t kind, const uint8_t* block, uint32_t size) {
  if (IsCodeKind(kind)) {
    if (std::string failure = CodeCheckFailure(block, size); !failure.empty()) {
      TracePrint("Invalid code (bad CRC)");
      return failure;
    }
  }
  // A saved block whose directory does not add up to its size would have
  // its tables laid out past its end.
  if (kind == kCodeBufferData && !DataBlockMatchesDirectory(block, size)) {
    return "its table directory does not match its size";
  }
  return "";
}

// Loads the buffer's file; empty on success, else what was wrong.
std::string ReadCodeFile(CodeBuffer* buffer) {
  const uint16_t kind = buffer->kind;
  const std::string path = CodeFilePath(kind);
  uint64_t file_size = 0;
  std::string failure = SizeFailure(path, &file_size);
  if (!failure.empty()) return failure;
  const auto size = static_cast<uint32_t>(file_size);
  uint8_t* block = nullptr;
  failure = ReadBlock(path, kind, size, &block);
  if (failure.empty()) failure = ContentFailure(kind, block, size);
  if (!failure.empty()) {
    if (block != nullptr) ReleaseBlock(kind, block);
    Clear(buffer);
    return failure;
  }
  buffer->block = block;
  buffer->flags = kCodeBufferLoaded;
  buffer->lock_count = 0;
  buffer->size = size;
  buffer->published = nullptr;
  return "";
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

std::string CodeCheckFailure(const uint8_t* image, uint32_t size) {
  if (CodeCrcValid(image, size)) return "";
  // Too short to be code at all: its CRC would say nothing true of it.
  if (size < kCodeHeaderSize + kCodeTrailerSize) {
    return (size == 1 ? std::string("1 byte") : std::to_string(size) + " bytes") + ", too short for a code image";
  }
  // The header is read only to say why the CRC failed; nothing is taken from
  // it unless it describes a code image.
  const CodeImage code{image, size};
  if (const uint16_t signature = CheckCodeSignature(code); signature != kCodeSignatureOk) {
    return std::string("its header does not describe a code image (") +
           CodeImageFaultText(static_cast<CodeImageFault>(signature)) + ")";
  }
  // A download or a copy that broke off leaves a whole header before too few
  // bytes: said as such, not as damage.
  const uint8_t* descriptor = CodeAppDescriptor(code);
  if (descriptor == nullptr) return std::to_string(size) + " bytes end before the application descriptor its header places";
  const uint32_t declared = LoadU32(descriptor + kAppDescTotalLength);
  if (declared > size) return std::to_string(size) + " of the " + std::to_string(declared) + " bytes its header declares";
  if (declared < size) {
    return std::to_string(size) + " bytes, more than the " + std::to_string(declared) + " its header declares";
  }
  return "CRC mismatch";
}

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

uint16_t LoadCodeFile(CodeBuffer* buffer, std::string* why) {
  std::string failure;
  if (buffer->block != nullptr) {
    failure = "a block is already held";
  } else if (buffer->kind != kCodeBufferApplication && buffer->kind != kCodeBufferData &&
             buffer->kind != kCodeBufferUpdate) {
    failure = "no file of this kind";
  } else {
    failure = ReadCodeFile(buffer);
  }
  if (failure.empty()) return 0;
  if (why != nullptr) *why = failure;
  return 1;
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
