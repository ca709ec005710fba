// Fuzz target of the library header checks and the dependency reader: any
// byte string as a library file a writer of the plug-in folders might leave,
// and the same bytes laid over the headers of a real built library. The input is copied into an
// exactly-sized heap block so that AddressSanitizer catches a read even one
// byte past the file. Whatever the headers say, the checks read only inside
// the file and the size check's answer covers at least what it read; a
// library whose headers pass both is loaded in a child, and a child that
// dies of a signal (or of a sanitizer's report) aborts the run: the checks
// let through headers the loader cannot map.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

void LoadInChild(const std::string& library) {
  const int fd = memfd_create("fuzzed_library", MFD_CLOEXEC);
  if (fd < 0 || write(fd, library.data(), library.size()) != static_cast<ssize_t>(library.size())) std::abort();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    _exit(0);
  }
  close(fd);
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }  // libFuzzer's time-out alarm interrupts the wait
  if (waited != child) std::abort();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::fprintf(stderr, "the loader crashed on headers the checks passed (%s %d)\n",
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
  if (Passes(reinterpret_cast<const uint8_t*>(library.data()), library.size())) LoadInChild(library);
  return 0;
}
