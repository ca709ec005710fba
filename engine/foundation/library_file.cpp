#include "foundation/library_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "files/fresh_file.h"
#include "foundation/library_dependencies.h"
#include "foundation/library_extent.h"
#include "foundation/library_layout.h"
#include "foundation/library_settle.h"
#include "sync/annotated_mutex.h"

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

std::string Unreadable(int error) { return std::string("cannot be read (") + std::strerror(error) + ")"; }

std::string Truncated(uint64_t size, uint64_t declared) {
  if (declared == UINT64_MAX) return "damaged: its headers declare more bytes than a file can hold";
  return "truncated to " + std::to_string(size) + " of the " + std::to_string(declared) + " bytes its headers declare";
}

// The library file at `path` opened for reading, or -1 with why.
int OpenLibraryFile(const std::string& path, std::string* why) {
  const int fd = OpenFileToRead(path);
  if (fd < 0) {
    const char* refusal = OwnFileRefusal(errno);
    *why = refusal != nullptr ? refusal : errno == ENOENT ? "not found" : Unreadable(errno);
  }
  return fd;
}

// What the loader needs of a file that is no ELF library to refuse it.
constexpr uint64_t kNoLibraryBytes = 4096;

// How many times a load whose files change between their wait and their copy
// is waited for, looked at and copied again before it is refused.
constexpr int kCopyAttempts = 3;

// How many libraries down from a plug-in the libraries found beside each
// other are read: libraries that need each other in a ring would be read
// for good.
constexpr int kDeepestDependency = 8;

// Why the open file must not be handed to the loader; "" when it may, with
// the bytes it must hold in `needed` and the libraries it finds beside itself
// (see OriginDependencies, with `origin` its folder) in `dependencies`.
std::string OpenFileFault(int fd, const std::string& origin, uint64_t* needed = nullptr,
                          std::vector<std::vector<std::string>>* dependencies = nullptr) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return Unreadable(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  FileSource source{fd, 0};
  const LibraryBytes bytes{size, &ReadFromFile, &source};
  std::string fault = LibraryHeaderFault(bytes);
  const uint64_t declared = fault.empty() ? DeclaredLibrarySize(bytes) : 0;
  if (fault.empty() && source.error == 0) {
    fault = IsTruncatedLibrary(declared, size)
                ? Truncated(size, declared)
                : LibraryLayoutFault(bytes, static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  }
  if (fault.empty() && source.error == 0 && dependencies != nullptr) *dependencies = OriginDependencies(bytes, origin);
  if (source.error != 0) fault = Unreadable(source.error);
  if (needed != nullptr) *needed = std::min(size, declared != 0 ? declared : kNoLibraryBytes);
  return fault;
}

// A new memory file holding the file's first `size` bytes as they are now (a
// file cut meanwhile gives fewer), sealed so that nobody can change, cut or
// grow it; -1 with why.
int SealedCopy(int fd, uint64_t size, const std::string& path, std::string* why) {
  const std::string name = std::filesystem::path(path).filename().string();
  const int copy = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) {
    *why = std::string("cannot be copied for loading (") + std::strerror(errno) + ")";
    return -1;
  }
  uint64_t left = size;
  uint64_t offset = 0;
  char buffer[1 << 16];
  while (left > 0) {
    const ssize_t n = ::pread(fd, buffer, left < sizeof buffer ? left : sizeof buffer, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = Unreadable(errno);
      ::close(copy);
      return -1;
    }
    if (n == 0) break;  // cut meanwhile: the check of the copy says so
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(copy, buffer + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        *why = std::string("cannot be copied for loading (") + std::strerror(written < 0 ? errno : ENOSPC) + ")";
        ::close(copy);
        return -1;
      }
      done += written;
    }
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  if (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    *why = std::string("cannot be copied for loading (") + std::strerror(errno) + ")";
    ::close(copy);
    return -1;
  }
  return copy;
}

// This process's number as /proc names it ("4711"), "" with why when
// /proc/self cannot be read. It is getpid() only where /proc belongs to the
// process's own PID namespace: in a namespace that kept its parent's /proc,
// getpid() is 1 and /proc/1 is another process, whose descriptor the loader
// would open. A number that is no number is not guessed at either.
std::string ProcNumber(std::string* why) {
  char number[32];
  const ssize_t n = ::readlink("/proc/self", number, sizeof number);
  const int error = n < 0 ? errno : EINVAL;
  if (n > 0 && static_cast<size_t>(n) < sizeof number &&
      std::all_of(number, number + n, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(number, static_cast<size_t>(n));
  }
  *why = std::string("cannot be named for loading (/proc/self: ") + std::strerror(error) + ")";
  return "";
}

// The copy's name for the loader, which it also reports to a debugger that
// starts the program: the same file in every process, where "/proc/self/..."
// would be the debugger's own descriptor. `process`: as ProcNumber gives it.
std::string LoaderName(const std::string& process, int copy) {
  return "/proc/" + process + "/fd/" + std::to_string(copy);
}

// A sealed copy of a loaded library, open under the name the loader knows it
// by as well.
struct LoadedCopy {
  int fd;
  std::string process;  // whose descriptor it is: a child made by fork inherits it
};

// The sealed copies of loaded libraries. A copy stays open while its library
// is loaded: the loader knows the library by the copy's name as well, and a
// later copy must not get that name (the same descriptor number) while it
// does. Every build of this code (the program and each plug-in carry one)
// keeps its own.
// Taken with no other lock held; the loader's own lock is taken inside it.
// Never held through a wait for a file to settle (library_settle.h): a load
// of a settled library waits behind no other file.
Mutex copies_mutex;
std::vector<LoadedCopy> open_copies TSA_GUARDED_BY(copies_mutex);

// Closes the copies of libraries that were unloaded meanwhile.
// `self`: this process's number (ProcNumber).
void CloseUnloadedCopiesLocked(const std::string& self) TSA_REQUIRES(copies_mutex) {
  std::erase_if(open_copies, [&self](const LoadedCopy& copy) {
    // A child made by fork knows the parent's libraries by the parent's
    // names, and the loader would open the parent's descriptor of a name
    // it no longer knows: the child keeps those copies.
    if (copy.process != self) return false;
    // By the copy's own name the loader answers without opening anything
    // but the copy, which is ours.
    void* handle = dlopen(LoaderName(self, copy.fd).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle != nullptr) {
      dlclose(handle);
      return false;
    }
    ::close(copy.fd);
    return true;
  });
}

struct Search {
  const std::string* path;
  struct stat file;
  std::string found;
};

int MatchLoaded(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  struct stat named{};
  // stat only looks at what lies at a name: a FIFO there is not opened.
  if (*search->path != info->dlpi_name &&
      (::stat(info->dlpi_name, &named) != 0 || named.st_dev != search->file.st_dev ||
       named.st_ino != search->file.st_ino)) {
    return 0;
  }
  search->found = info->dlpi_name;
  return 1;
}

// The name of the library already loaded by the name `path`, or by a name
// of the file open as `fd`, as the loader finds one loaded file by its name
// or by its identity; "" when there is none.
std::string LoadedName(int fd, const std::string& path) {
  Search search{&path, {}, ""};
  if (::fstat(fd, &search.file) != 0) return "";
  dl_iterate_phdr(&MatchLoaded, &search);
  return search.found;
}

// That library with one more reference; null when there is none.
void* TakeLoaded(int fd, const std::string& path) {
  const std::string found = LoadedName(fd, path);
  return found.empty() ? nullptr : dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

// The loader's names that NameLoadedLibraryLocked replaced. They are never freed:
// another thread's dlopen or dl_iterate_phdr may have read the pointer just
// before the exchange (outside this lock), and a few bytes a load is all
// they cost.
std::vector<char*> replaced_names TSA_GUARDED_BY(copies_mutex);

// Names the loaded library by its file, as loading it by that name would:
// the library's own lookups of its file (dladdr), a debugger and a
// sanitizer's symbolizer find the file there. The new name is an allocation
// like the loader's own, which it frees at unload.
void NameLoadedLibraryLocked(void* library, const std::string& path) TSA_REQUIRES(copies_mutex) {
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
  char* name = ::strdup(path.c_str());
  if (name == nullptr) return;
  replaced_names.push_back(__atomic_exchange_n(&map->l_name, name, __ATOMIC_ACQ_REL));
}

// A file as the refusals of plug-ins name it: "\"libKOVSDK.so\" in
// \"/opt/velmora/FB/../\"", the folder as the run path gave it.
std::string NamedInFolder(const std::string& path) {
  const std::filesystem::path file(path);
  // Appended one by one: GCC 12 warns of an overlap in the sum it inlines.
  std::string named = "\"";
  named.append(file.filename().string()).append("\" in \"").append(file.parent_path().string()).append("/\"");
  return named;
}

// The folder of the library's file, which its run path calls "$ORIGIN".
std::string OriginOf(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute).parent_path().string();
}

// One attempt at a load asked for: the stamps each of its files settled with
// (before the loader's lock was taken), and whether one of them changed since.
struct LoadAttempt {
  std::string self;  // this process's number (ProcNumber)
  std::vector<struct stat> settled;
  bool changed = false;
};

// The stamps the file `file` (as fstat gives it) settled with in this
// attempt; null when the wait did not see it (a file put at its name since,
// or one the wait has not reached yet).
const struct stat* SettledStamps(const LoadAttempt& load, const struct stat& file) {
  for (const struct stat& settled : load.settled) {
    if (settled.st_dev == file.st_dev && settled.st_ino == file.st_ino) return &settled;
  }
  return nullptr;
}

// A sealed copy of the open library file as it was when it had settled: it
// is looked at as it lies, the bytes its headers declare are copied, and the
// look and the copy count only when the file's stamps after the copy are the
// ones it settled with. Between the wait and the copy the file may have
// changed again: then `load->changed` is set, and the load is waited for and
// made again. What is no library is not copied, and what follows the
// declared bytes is nothing the loader maps; -1 with why.
int StableCopyLocked(int fd, const std::string& path, LoadAttempt* load, std::string* why) TSA_REQUIRES(copies_mutex) {
  struct stat before{};
  if (::fstat(fd, &before) != 0) {
    *why = Unreadable(errno);
    return -1;
  }
  if (const struct stat* settled = SettledStamps(*load, before)) {
    before = *settled;
  } else {
    // Taken as it lies only when it settled long ago: a wait here would hold
    // the lock.
    int no_waits = 0;
    const Settling settling = AwaitSettledLibrary(fd, &before, &no_waits);
    if (settling == Settling::kUnreadable) {
      *why = Unreadable(errno);
      return -1;
    }
    if (settling == Settling::kStillChanging) {
      load->changed = true;
      *why = "changed while it was read";
      return -1;
    }
  }
  uint64_t needed = 0;
  *why = OpenFileFault(fd, "", &needed);
  const int copy = why->empty() ? SealedCopy(fd, needed, path, why) : -1;
  struct stat after{};
  if (::fstat(fd, &after) != 0) {
    if (copy >= 0) ::close(copy);
    *why = Unreadable(errno);
    return -1;
  }
  if (SameLibraryStamps(before, after)) return copy;
  if (copy >= 0) ::close(copy);
  // A fault seen while the file changed may be the change's, not the file's:
  // it is looked at again.
  load->changed = true;
  *why = "changed while it was read";
  return -1;
}

void* LoadFileLocked(int fd, const std::string& path, LoadAttempt* load, int depth, std::string* why)
    TSA_REQUIRES(copies_mutex);

// The first candidate of each needed library that is there (see
// OriginDependencies), read and loaded as the plug-in is, added to
// `loaded`; false with why naming the first one refused. A library that
// is nowhere beside the plug-in is left to the loader.
bool LoadDependenciesLocked(const std::vector<std::vector<std::string>>& dependencies, LoadAttempt* load, int depth,
                            std::vector<void*>* loaded, std::string* why) TSA_REQUIRES(copies_mutex) {
  for (const std::vector<std::string>& candidates : dependencies) {
    for (const std::string& candidate : candidates) {
      std::string fault;
      const int fd = OpenLibraryFile(candidate, &fault);
      if (fd < 0 && fault == "not found") continue;
      void* library = nullptr;
      if (fd >= 0 && depth == kDeepestDependency) {
        fault = "its libraries need each other in a ring or nest more than " +
                std::to_string(kDeepestDependency) + " deep";
      } else if (fd >= 0) {
        library = LoadFileLocked(fd, candidate, load, depth + 1, &fault);
      }
      if (fd >= 0) ::close(fd);
      if (library == nullptr) {
        *why = "its library " + NamedInFolder(candidate) + ": " + fault;
        return false;
      }
      loaded->push_back(library);
      break;
    }
  }
  return true;
}

// The loader's failure without the name it repeats.
std::string LoaderFailure(const std::string& name) {
  const char* error = dlerror();
  std::string why = error != nullptr ? error : "";
  const std::string repeated = name + ": ";
  if (why.compare(0, repeated.size(), repeated) == 0) why.erase(0, repeated.size());
  return why.empty() ? "does not load" : "does not load (" + why + ")";
}

void* LoadCopyLocked(int copy, const std::string& path, LoadAttempt* load, int depth, std::string* why)
    TSA_REQUIRES(copies_mutex) {
  std::vector<std::vector<std::string>> dependencies;
  *why = OpenFileFault(copy, OriginOf(path), nullptr, &dependencies);
  if (!why->empty()) return nullptr;
  std::vector<void*> needed;
  void* library = nullptr;
  if (LoadDependenciesLocked(dependencies, load, depth, &needed, why)) {
    const std::string name = LoaderName(load->self, copy);
    library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *why = LoaderFailure(name);
  }
  // The library holds its own references to what it needs.
  for (void* dependency : needed) dlclose(dependency);
  if (library != nullptr) NameLoadedLibraryLocked(library, path);
  return library;
}

// The library of the file open as `fd`, found by the name `path`: the one
// already loaded, or a sealed copy of the file checked and loaded, its copy
// kept open while it is loaded. `depth`: how many libraries down from the
// plug-in that was asked for.
void* LoadFileLocked(int fd, const std::string& path, LoadAttempt* load, int depth, std::string* why) {
  if (void* loaded = TakeLoaded(fd, path)) return loaded;
  const int copy = StableCopyLocked(fd, path, load, why);
  if (copy < 0) return nullptr;
  void* library = LoadCopyLocked(copy, path, load, depth, why);
  if (library != nullptr) {
    open_copies.push_back(LoadedCopy{copy, load->self});
  } else {
    ::close(copy);
  }
  return library;
}

// Waits, with no lock held, until the file open as `fd` (found by the name
// `path`, `depth` libraries down from the plug-in) and the libraries it finds
// beside itself have settled, all on the one budget `*waits_left`, and adds
// the stamps each settled with to `load`. A library already loaded is not
// waited for: the loader gives the one loaded. Each file is waited for once:
// a ring of libraries that need each other, which the look under the lock
// refuses, is not walked round again and again. false with why when a file
// goes on changing or cannot be looked at; whatever else is wrong with a file
// is left to the look under the lock, which refuses it.
bool AwaitSettledFiles(int fd, const std::string& path, int depth, int* waits_left, LoadAttempt* load,
                       std::string* why) {
  struct stat stamps{};
  if (::fstat(fd, &stamps) != 0) {
    *why = Unreadable(errno);
    return false;
  }
  if (SettledStamps(*load, stamps) != nullptr || !LoadedName(fd, path).empty()) return true;
  const Settling settling = AwaitSettledLibrary(fd, &stamps, waits_left);
  if (settling == Settling::kUnreadable) {
    *why = Unreadable(errno);
    return false;
  }
  if (settling == Settling::kStillChanging) {
    *why = "changed while it was read";
    return false;
  }
  load->settled.push_back(stamps);
  std::vector<std::vector<std::string>> dependencies;
  if (depth == kDeepestDependency || !OpenFileFault(fd, OriginOf(path), nullptr, &dependencies).empty()) return true;
  for (const std::vector<std::string>& candidates : dependencies) {
    for (const std::string& candidate : candidates) {
      std::string fault;
      const int dependency = OpenLibraryFile(candidate, &fault);
      if (dependency < 0 && fault == "not found") continue;
      if (dependency < 0) return true;
      const bool waited = AwaitSettledFiles(dependency, candidate, depth + 1, waits_left, load, &fault);
      ::close(dependency);
      if (!waited) {
        *why = "its library " + NamedInFolder(candidate) + ": " + fault;
        return false;
      }
      break;
    }
  }
  return true;
}

// The library of the file open as `fd`, asked for by the name `path`, with
// the libraries it finds beside itself: they are waited for until they have
// settled before the loader's lock is taken, so that a load of a settled
// library never waits behind another file's settling, and then loaded under
// the lock from copies that must still hold what settled. A load whose file
// changed between the two is waited for and made again, three times at most,
// on the one budget of waits. `self`: this process's number (ProcNumber).
void* LoadSettled(int fd, const std::string& path, const std::string& self, std::string* why) {
  int waits_left = kLibrarySettleWaits;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    LoadAttempt load{self, {}, false};
    if (!AwaitSettledFiles(fd, path, 0, &waits_left, &load, why)) return nullptr;
    const MutexLock lock(copies_mutex);
    CloseUnloadedCopiesLocked(self);
    void* library = LoadFileLocked(fd, path, &load, 0, why);
    if (!load.changed) return library;
  }
  return nullptr;  // why: the last attempt's, which names the file that changed
}

}  // namespace

std::string LibraryFileFault(const std::string& path) {
  std::string fault;
  const int fd = OpenLibraryFile(path, &fault);
  if (fd < 0) return fault == "not found" ? "" : fault;
  fault = OpenFileFault(fd, "");
  ::close(fd);
  return fault;
}

void* OpenLibrary(const std::string& path, std::string* why) {
  std::string fault;
  void* library = nullptr;
  const int fd = OpenLibraryFile(path, &fault);
  const std::string self = fd >= 0 ? ProcNumber(&fault) : "";
  if (!self.empty()) library = LoadSettled(fd, path, self, &fault);
  if (fd >= 0) ::close(fd);
  if (why != nullptr) *why = library != nullptr ? "" : fault;
  return library;
}

}  // namespace velmora
