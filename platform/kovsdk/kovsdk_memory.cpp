// Retain memory types 0 and 1, each a memory-mapped file so that the bytes
// survive a restart of the process (the page cache writes them back).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/fresh_file.h"
#include "foundation/console_lines.h"
#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_backplane_state.h"
#include "kovsdk/kovsdk_settings.h"
#include "kovsdk/kovsdk_sim.h"
#include "sync/annotated_mutex.h"

namespace {

struct Memory {
  bool mapped = false;
  uint8_t* base = nullptr;
  uint32_t reported = 0;  // what kov_GetMemorySize answers: 0 while not mapped
  uint64_t size = 0;      // bytes addressable
};

velmora::Mutex g_lock;
Memory g_memory[2] TSA_GUARDED_BY(g_lock);

// The file's size and its real blocks. A sparse file mapped shared would end
// the process with SIGBUS at the first write to a page the disk cannot hold;
// blocks taken here make a full disk a refusal instead. Done for a file that
// already exists too: an older run may have left holes in it. 0 or an errno.
int GiveBlocks(int fd, uint64_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (static_cast<uint64_t>(st.st_size) > size && ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
  return posix_fallocate(fd, 0, static_cast<off_t>(size));
}

// Maps the memory of a type on first use. A memory that cannot be had
// reports the size 0, so that the runtime's fit check refuses every retain
// layout and nothing is read from or written to it.
Memory* Use(uint32_t type) TSA_REQUIRES(g_lock) {
  if (type > 1) return nullptr;
  Memory& m = g_memory[type];
  if (m.mapped) return &m;
  m.mapped = true;
  const uint32_t reported = kovsim::MemorySizeSetting(type);
  const uint64_t size = type == 1 ? 2ull * reported : reported;
  const std::string path = kovsim::MemoryDirectory() + "kovsdk_memory" + std::to_string(type) + ".bin";
  // The file is cut to size and written through a shared mapping: a link or
  // a second name planted at its name would have that done to a file
  // elsewhere.
  const int fd = velmora::OpenOwnFile(path, O_RDWR | O_CREAT, 0644);
  const int error = fd < 0 ? errno : GiveBlocks(fd, size);
  if (error != 0) {
    const char* refusal = fd < 0 ? velmora::OwnFileRefusal(error) : nullptr;
    velmora::ConsolePrintf(velmora::ConsoleStream::kError, "KOVSDK: retain memory %u not available at %s: %s\n",
                           type, path.c_str(), refusal != nullptr ? refusal : std::strerror(error));
    if (fd >= 0) close(fd);
    return &m;
  }
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) {
    velmora::ConsolePrintf(velmora::ConsoleStream::kError, "KOVSDK: retain memory %u cannot be mapped from %s\n",
                           type, path.c_str());
    return &m;
  }
  m.base = static_cast<uint8_t*>(base);
  m.size = size;
  m.reported = reported;
  return &m;
}

bool Inside(const Memory* m, uint32_t address, uint32_t length) {
  return m != nullptr && m->base != nullptr && static_cast<uint64_t>(address) + length <= m->size;
}

}  // namespace

extern "C" {

uint32_t kov_GetMemorySize(uint32_t type) {
  velmora::MutexLock lock(g_lock);
  const Memory* m = Use(type);
  return m != nullptr ? m->reported : 0;
}

int32_t kov_ReadMemory(uint32_t address, void* buffer, uint32_t length, uint32_t type) {
  if (buffer == nullptr) return 0;
  velmora::MutexLock lock(g_lock);
  const Memory* m = Use(type);
  if (!Inside(m, address, length)) {
    std::memset(buffer, 0, length);
    return 0;
  }
  std::memcpy(buffer, m->base + address, length);
  return 1;
}

int32_t kov_WriteMemory(uint32_t address, const void* buffer, uint32_t length, uint32_t type) {
  if (buffer == nullptr) return 0;
  velmora::MutexLock lock(g_lock);
  Memory* m = Use(type);
  if (!Inside(m, address, length)) return 0;
  std::memcpy(m->base + address, buffer, length);
  return 1;
}

void kovsim_Reload(void) {
  velmora::MutexLock lock(g_lock);
  for (Memory& m : g_memory) {
    if (m.base != nullptr) munmap(m.base, m.size);
    m = Memory{};
  }
  kovsim::ReleaseBackplane();
}

}  // extern "C"
