#include "supervisor/retain_store.h"

#include <cstdio>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/byte_order.h"
#include "foundation/program_dir.h"
#include "kovsdk/kovsdk.h"
#include "supervisor/runtime_config.h"
#include "sync/annotated_mutex.h"

namespace velmora {
namespace {

constexpr uint32_t kRetainMemory = 1;
// Room for the base name (32 characters) and ".ret".
constexpr size_t kRetainNameSize = 37;

// Keeps a cycle's store, a load and a file export or import out of each
// other's way in the retain memory.
Mutex retain_lock;

uint32_t MemorySize() { return kov_GetMemorySize(kRetainMemory); }

// Bytes the segments may take behind the signature: the memory ends at 2 x M.
uint32_t StoreCapacity(uint32_t m) { return m >= 4 ? m - 4 : 0; }

uint32_t ReadSignature(uint32_t m) TSA_REQUIRES(retain_lock) {
  uint8_t bytes[4] = {};
  kov_ReadMemory(m, bytes, sizeof bytes, kRetainMemory);
  return LoadU32(bytes);
}

void WriteSignature(uint32_t m, uint32_t signature) TSA_REQUIRES(retain_lock) {
  uint8_t bytes[4];
  StoreU32(bytes, signature);
  kov_WriteMemory(m, bytes, sizeof bytes, kRetainMemory);
}

// Calls copy(segment, memory address) for every non-empty segment that lies
// wholly inside the store; stops at the first that does not. Positions follow
// from the sizes alone, so a store and a load of one layout always agree.
template <class Copy>
void ForEachStoredSegment(const RetainSegments& segments, uint32_t m, Copy copy) {
  const uint64_t capacity = StoreCapacity(m);
  uint64_t offset = 0;
  for (int s = 0; s < kRetainSegments; ++s) {
    const uint32_t size = segments.size[s];
    if (size == 0) continue;
    if (offset + size > capacity) return;
    if (segments.data[s] != nullptr) copy(s, static_cast<uint32_t>(m + 4 + offset));
    offset += size;
  }
}

void StoreSegments(const RetainSegments& segments, uint32_t m) TSA_REQUIRES(retain_lock) {
  WriteSignature(m, segments.signature);
  ForEachStoredSegment(segments, m, [&](int s, uint32_t address) {
    kov_WriteMemory(address, segments.data[s], segments.size[s], kRetainMemory);
  });
}

void Fail(char* message, size_t size, const char* text) {
  if (message != nullptr && size != 0) std::snprintf(message, size, "%s", text);
}

std::string RetainFilePath() { return ProgramPath(RetainName().c_str()); }

// One block of the export file as it lies in the file.
struct FileBlock {
  uint32_t length;
  const uint8_t* bytes;
};

// The two blocks, when the file holds exactly two length-prefixed blocks.
bool SplitRetainFile(const std::vector<uint8_t>& file, FileBlock* first, FileBlock* second) {
  const uint64_t size = file.size();
  if (size < 8) return false;
  first->length = LoadU32(file.data());
  first->bytes = file.data() + 4;
  if (8ull + first->length > size) return false;
  second->length = LoadU32(file.data() + 4 + first->length);
  second->bytes = file.data() + 8 + first->length;
  return 8ull + first->length + second->length == size;
}

}  // namespace

bool RetainSignatureMatches(uint32_t signature) {
  MutexLock lock(retain_lock);
  return ReadSignature(MemorySize()) == signature;
}

uint16_t RetainLoad(const RetainSegments& segments, const char*) {
  MutexLock lock(retain_lock);
  const uint32_t m = MemorySize();
  if (ReadSignature(m) != segments.signature) return 1;
  ForEachStoredSegment(segments, m, [&](int s, uint32_t address) {
    kov_ReadMemory(address, segments.data[s], segments.size[s], kRetainMemory);
  });
  return 0;
}

bool RetainFits(const RetainSegments& segments, const char*) {
  uint64_t typed = 0;
  for (int s = 0; s < kRetainTypedSegments; ++s) typed += segments.size[s];
  const uint32_t m = MemorySize();
  return m >= 8 && typed <= m - 8u;
}

void RetainStore(const RetainSegments& segments, const char*) {
  MutexLock lock(retain_lock);
  const uint32_t m = MemorySize();
  bool any = false;
  for (uint32_t size : segments.size) any = any || size != 0;
  if (any) {
    StoreSegments(segments, m);
  } else {
    WriteSignature(m, 0);
  }
}

void RetainStoreCycle(const RetainSegments& segments) {
  MutexLock lock(retain_lock);
  StoreSegments(segments, MemorySize());
}

void InstallRetainStore() {
  static const RetainBackEnd store = [] {
    RetainBackEnd b;
    b.signature_matches = &RetainSignatureMatches;
    b.load = &RetainLoad;
    b.fits = &RetainFits;
    b.store = &RetainStore;
    b.store_cycle = &RetainStoreCycle;
    return b;
  }();
  InstallRetainBackEnd(&store);
}

std::string RetainName() {
  char base[kRetainNameSize] = {};
  GetRetainFileBaseName(base, 33);
  return std::string(base) + ".ret";
}

namespace {

bool RetainNameRefused(char* message, size_t size) {
  char base[kRetainNameSize] = {};
  GetRetainFileBaseName(base, 33);
  if (IsSafeRetainBaseName(base)) return false;
  Fail(message, size, "Invalid file name.");
  return true;
}

}  // namespace

int ExportRetainFile(char* message, size_t size) {
  if (RetainNameRefused(message, size)) return 0;
  const uint32_t m = MemorySize();
  if (m < 8) {
    Fail(message, size, "Cannot open file.");
    return 0;
  }
  const uint32_t n = m - 4;
  std::vector<uint8_t> file(8ull + 2ull * n, 0);
  // Each block is taken under the lock on its own, so a cycle's store never
  // lands in the middle of one.
  for (uint32_t block = 0; block < 2; ++block) {
    uint8_t* at = file.data() + block * (4ull + n);
    StoreU32(at, n);
    MutexLock lock(retain_lock);
    kov_ReadMemory(block * n, at + 4, n, kRetainMemory);
  }
  if (!WriteFileAtomically(RetainFilePath(), file.data(), file.size())) {
    Fail(message, size, "Cannot write file.");
    return 0;
  }
  return 1;
}

int ImportRetainFile(char* message, size_t size) {
  if (RetainNameRefused(message, size)) return 0;
  std::vector<uint8_t> file;
  if (!ReadWholeFile(RetainFilePath(), &file)) {
    Fail(message, size, "Cannot open file.");
    return 0;
  }
  const uint32_t m = MemorySize();
  FileBlock blocks[2];
  if (m < 8 || !SplitRetainFile(file, &blocks[0], &blocks[1])) {
    Fail(message, size, "Invalid retain file.");
    return 0;
  }
  const uint32_t n = m - 4;
  for (uint32_t block = 0; block < 2; ++block) {
    const uint32_t length = blocks[block].length < n ? blocks[block].length : n;
    MutexLock lock(retain_lock);
    if (length != 0) kov_WriteMemory(block * n, blocks[block].bytes, length, kRetainMemory);
  }
  return 1;
}

void ClearRetainMemory() {
  const uint32_t m = MemorySize();
  if (m < 8) return;
  const std::vector<uint8_t> zeros(m - 8, 0);
  MutexLock lock(retain_lock);
  kov_WriteMemory(0, zeros.data(), m - 8, kRetainMemory);
}

}  // namespace velmora
