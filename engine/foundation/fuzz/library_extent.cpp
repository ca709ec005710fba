// Fuzz target of the library header checks and the dependency reader: any
// byte string as a library file a writer of the plug-in folders might leave,
// and the same bytes laid over the headers of a real built library. The input is copied into an
// exactly-sized heap block so that AddressSanitizer catches a read even one
// byte past the file. Whatever the headers say, the checks read only inside
// the file and the size check's answer covers at least what it read; a
// library whose headers pass both is mapped in a child as the loader maps
// it, and a child that dies of a signal aborts the run: the checks let
// through headers the loader cannot map.
//
// The child maps, it does not load: what the segments hold is not the
// headers' to show. The headers of another build of the same library, laid
// over this one, describe a sound image whose dynamic section and code are
// elsewhere; relocating and starting it ends in a crash that no check of
// headers can foresee.
#include <link.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/library_dependencies.h"
#include "foundation/library_extent.h"
#include "foundation/library_layout.h"

namespace {

struct Bytes {
  const uint8_t* data;
  uint64_t size;
  uint64_t furthest;  // the end of the furthest read
};

bool ReadBytes(const void* source, uint64_t offset, void* out, size_t count) {
  auto* bytes = static_cast<Bytes*>(const_cast<void*>(source));
  if (offset > bytes->size || count > bytes->size - offset) return false;
  std::memcpy(out, bytes->data + offset, count);
  if (offset + count > bytes->furthest) bytes->furthest = offset + count;
  return true;
}

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// True when both checks pass the file.
bool Passes(const uint8_t* data, uint64_t size) {
  Bytes bytes{data, size, 0};
  const velmora::LibraryBytes file{size, &ReadBytes, &bytes};
  const uint64_t declared = velmora::DeclaredLibrarySize(file);
  if (declared != 0 && declared < bytes.furthest) __builtin_trap();
  // The dependency reader takes any headers, sound or not, within the file.
  velmora::OriginDependencies(file, "/origin");
  if (velmora::IsTruncatedLibrary(declared, size)) return false;
  return velmora::LibraryLayoutFault(file, kPage).empty();
}

// The built library whose headers the input replaces.
const std::string& BuiltLibrary() {
  static const std::string bytes = [] {
    std::ifstream file(VELMORA_FUZZ_LIBRARY, std::ios::binary);
    std::string read((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (read.size() < 4096) std::abort();  // not built: the run would test nothing
    return read;
  }();
  return bytes;
}

// The library mapped as the loader maps it: one reserved range for the
// image, each loadable segment from the file at its place with its own
// protection, the memory past its file bytes zeroed; then every mapped byte
// and the dynamic section's entries read, as the loader reads them before it
// relocates. Only ever called on headers the checks passed.
void MapAsTheLoader(int fd, const std::string& library) {
  ElfW(Ehdr) header;
  std::memcpy(&header, library.data(), sizeof header);
  // What is no ELF file at all the checks leave to the loader, which
  // refuses it before it maps anything.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return;
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  std::memcpy(segments.data(), library.data() + header.e_phoff, segments.size() * sizeof(ElfW(Phdr)));
  uint64_t low = UINT64_MAX, high = 0;
  for (const ElfW(Phdr)& s : segments) {
    if (s.p_type != PT_LOAD) continue;
    low = std::min<uint64_t>(low, s.p_vaddr & ~(kPage - 1));
    high = std::max<uint64_t>(high, s.p_vaddr + s.p_memsz);
  }
  void* reserved = mmap(nullptr, high - low, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) _exit(3);
  auto* base = static_cast<uint8_t*>(reserved) - low;
  volatile uint8_t sum = 0;
  for (const ElfW(Phdr)& s : segments) {
    if (s.p_type != PT_LOAD) continue;
    const int prot = ((s.p_flags & PF_R) != 0 ? PROT_READ : 0) | ((s.p_flags & PF_W) != 0 ? PROT_WRITE : 0);
    const uint64_t start = s.p_vaddr & ~(kPage - 1);
    const uint64_t file_end = s.p_vaddr + s.p_filesz;
    if (s.p_filesz != 0 &&
        mmap(base + start, file_end - start, prot, MAP_PRIVATE | MAP_FIXED, fd, s.p_offset & ~(kPage - 1)) ==
            MAP_FAILED) {
      _exit(4);
    }
    const uint64_t end = s.p_vaddr + s.p_memsz;
    const uint64_t file_page_end = (file_end + kPage - 1) & ~(kPage - 1);
    if (end > file_page_end &&
        mmap(base + file_page_end, end - file_page_end, prot, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0) ==
            MAP_FAILED) {
      _exit(5);
    }
    if (s.p_memsz > s.p_filesz && (prot & PROT_WRITE) != 0) {
      std::memset(base + file_end, 0, std::min(end, file_page_end) - file_end);
    }
    for (uint64_t at = s.p_vaddr; at < end && (prot & PROT_READ) != 0; ++at) sum = sum + base[at];
  }
  for (const ElfW(Phdr)& s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    for (uint64_t at = s.p_vaddr; at + sizeof(ElfW(Dyn)) <= s.p_vaddr + s.p_memsz; at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) entry;
      std::memcpy(&entry, base + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
    }
  }
}

void MapInChild(const std::string& library) {
  const int fd = memfd_create("fuzzed_library", MFD_CLOEXEC);
  if (fd < 0 || write(fd, library.data(), library.size()) != static_cast<ssize_t>(library.size())) std::abort();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    MapAsTheLoader(fd, library);
    _exit(0);
  }
  close(fd);
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }  // libFuzzer's time-out alarm interrupts the wait
  if (waited != child) std::abort();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::fprintf(stderr, "the loader's mapping failed on headers the checks passed (%s %d)\n",
               WIFSIGNALED(status) ? "signal" : "exit", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  Passes(copy.get(), size);

  // The ELF header and the program header table as the input has them, the
  // rest as built.
  std::string library = BuiltLibrary();
  ElfW(Ehdr) header{};
  std::memcpy(&header, library.data(), sizeof header);
  const uint64_t table_end = header.e_phoff + uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  std::memcpy(library.data(), data, size < table_end ? size : table_end);
  if (Passes(reinterpret_cast<const uint8_t*>(library.data()), library.size())) MapInChild(library);
  return 0;
}
