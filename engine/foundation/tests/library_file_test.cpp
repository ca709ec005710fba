// Library files are looked at before the loader gets them. A file cut short,
// as an interrupted copy leaves it, would be mapped past its end and end the
// process with SIGBUS; a FIFO would hold the start for good. Both are refused
// with why, as a missing file is, and so are they where a plug-in finds the
// libraries it needs beside itself.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "child_answer.h"
#include "foundation/library_file.h"
#include "installed_library.h"
#include "memory_files.h"
#include "os_test_support.h"

namespace velmora {
namespace {

using testing_support::WithRunPath;

namespace fs = std::filesystem;

// A 64-bit little-endian library header of this machine with one loadable
// segment, and the bytes behind it, for the shapes a real file cannot take.
struct ElfFile {
  Elf64_Ehdr header{};
  Elf64_Phdr segment{};
  uint64_t trailing = 0;  // zero bytes after the segment header

  ElfFile() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_phnum = 1;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof segment;
    header.e_shentsize = sizeof(Elf64_Shdr);
    segment.p_type = PT_LOAD;
    segment.p_filesz = sizeof header + sizeof segment;
    segment.p_memsz = segment.p_filesz;
  }
  std::string Bytes() const {
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(&segment), sizeof segment);
    bytes.append(trailing, '\0');
    return bytes;
  }
};

class LibraryFileTest : public testing::Test {
 protected:
  std::string Library(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ / name;
    OsWriteText(path, bytes);
    return path;
  }
  static std::string Declared(uint64_t size, uint64_t declared) {
    return "truncated to " + std::to_string(size) + " of the " + std::to_string(declared) +
           " bytes its headers declare";
  }

  OsScratchDir dir_;
};

TEST_F(LibraryFileTest, ABuiltLibraryCutShortAnywhereIsRefusedBeforeItIsLoaded) {
  const std::string whole = OsReadText(VELMORA_TEST_IO_DRIVER);
  ASSERT_GT(whole.size(), 5000u);
  EXPECT_EQ(LibraryFileFault(VELMORA_TEST_IO_DRIVER), "");
  // Cut inside a segment, between them, and only in the section table that
  // ends the file: each leaves a file the loader must not map.
  for (const size_t size : {size_t{5000}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(size);
    const std::string path = Library("Vada_Cut.dll", whole.substr(0, size));
    std::string why;
    EXPECT_EQ(OpenLibrary(path, &why), nullptr);
    EXPECT_EQ(why, Declared(size, whole.size()));
  }
}

// Whatever the headers declare is taken as hostile: sums past 64 bits and
// tables past the end are refused, and so are libraries of another machine;
// a file with no ELF header goes to the loader, which refuses it itself
// before it maps anything.
TEST_F(LibraryFileTest, HeadersAreCheckedAgainstTheFileSize) {
  struct Case {
    const char* what;
    void (*shape)(ElfFile* file);
    std::string why;  // its beginning
  } cases[] = {
      {"a segment past the end", [](ElfFile* f) { f->segment.p_filesz = 8192; }, Declared(120, 8192)},
      {"a segment whose end overflows",
       [](ElfFile* f) {
         f->segment.p_offset = UINT64_MAX - 8;
         f->segment.p_filesz = 16;
       },
       "damaged: its headers declare more bytes than a file can hold"},
      {"the program header table past the end", [](ElfFile* f) { f->header.e_phnum = 3; },
       Declared(120, 64 + 3 * 56)},
      {"the program header table far out",
       [](ElfFile* f) { f->header.e_phoff = UINT64_MAX - 16; },
       "damaged: its headers declare more bytes than a file can hold"},
      {"the section header table past the end",
       [](ElfFile* f) {
         f->header.e_shoff = 120;
         f->header.e_shnum = 3;
       },
       Declared(120, 120 + 3 * 64)},
      {"sections counted in their first entry, which is missing",
       [](ElfFile* f) { f->header.e_shoff = 120; }, Declared(120, 120 + 64)},
      {"headers that fit the file but map nothing sane", [](ElfFile*) {}, "damaged: program header 0"},
      {"another class", [](ElfFile* f) { f->header.e_ident[EI_CLASS] = ELFCLASS32; }, "built for another machine"},
      {"another program header size",
       [](ElfFile* f) {
         f->header.e_phentsize = 32;
         f->segment.p_filesz = 8192;
       },
       "damaged: its program headers are 32 bytes each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElfFile file;
    c.shape(&file);
    std::string why;
    EXPECT_EQ(OpenLibrary(Library("Vada_Shaped.dll", file.Bytes()), &why), nullptr);
    EXPECT_EQ(why.substr(0, c.why.size()), c.why);
  }
  EXPECT_EQ(OpenLibrary(Library("Vada_Text.dll", "not a library")), nullptr);
  EXPECT_EQ(LibraryFileFault(dir_ / "Vada_Text.dll"), "") << "too short for a header: the loader says so";
}

// A FIFO is refused at once (the loader would wait on it for good), a device
// without being opened; a link to a library is followed, as an installation
// may name a library by a link.
TEST_F(LibraryFileTest, OnlyARegularFileReachesTheLoaderThroughALinkToo) {
  const std::string fifo = dir_ / "Vada_Fifo.dll";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string device = dir_ / "Vada_Device.dll";
  fs::create_symlink("/dev/null", device);
  const std::string folder = dir_ / "Vada_Folder.dll";
  fs::create_directory(folder);
  for (const std::string& path : {fifo, device, folder}) {
    std::string why;
    EXPECT_EQ(OpenLibrary(path, &why), nullptr) << path;
    EXPECT_EQ(why, "not a regular file") << path;
  }
  std::string why;
  EXPECT_EQ(OpenLibrary(dir_ / "Vada_Missing.dll", &why), nullptr);
  EXPECT_EQ(why, "not found");

  const std::string linked = dir_ / "Vada_Linked.dll";
  fs::create_symlink(VELMORA_TEST_IO_DRIVER, linked);
  void* library = OpenLibrary(linked, &why);
  EXPECT_NE(library, nullptr) << why;
  if (library != nullptr) dlclose(library);
}

struct Touch {
  ElfW(Addr) base;
  uint64_t sum;
};

// The bytes lie between the library's variables, which the sanitizer guards.
__attribute__((no_sanitize("address"))) int TouchLoads(dl_phdr_info* info, size_t, void* data) {
  auto* touch = static_cast<Touch*>(data);
  if (info->dlpi_addr != touch->base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(info->dlpi_addr + segment.p_vaddr);
    for (uint64_t at = 0; at < segment.p_filesz; at += 512) touch->sum += bytes[at];
  }
  return 1;
}

// Reads the bytes the loader mapped from the library's file; a page mapped
// past the end of a file that was cut ends the process with SIGBUS.
void TouchEveryLoadedByte(void* library) {
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0);
  Touch touch{map->l_addr, 0};
  ASSERT_EQ(dl_iterate_phdr(&TouchLoads, &touch), 1);
}

// The loader maps the bytes that were checked: a sealed copy of them, so a
// copy over the file (cut, then written) after the check changes nothing
// that is loaded. The library still goes by its file's name, and a second
// load of the file, by its name or through a link, gives the library loaded.
TEST_F(LibraryFileTest, TheLoadedBytesAreTheCheckedOnesUnderTheFilesName) {
  const std::string path = Library("Vada_Copied.dll", OsReadText(VELMORA_TEST_IO_DRIVER));
  std::string why;
  void* library = OpenLibrary(path, &why);
  ASSERT_NE(library, nullptr) << why;
  ASSERT_EQ(truncate(path.c_str(), 5000), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TouchEveryLoadedByte(library);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "failed");

  Dl_info info{};
  ASSERT_NE(dladdr(dlsym(library, "VADA_TESTIO"), &info), 0);
  EXPECT_STREQ(info.dli_fname, path.c_str());

  OsWriteText(path, OsReadText(VELMORA_TEST_IO_DRIVER));
  const std::string linked = dir_ / "Vada_CopiedLink.dll";
  fs::create_symlink(path, linked);
  void* again = OpenLibrary(path);
  void* through_link = OpenLibrary(linked);
  EXPECT_EQ(again, library);
  EXPECT_EQ(through_link, library);
  for (void* handle : {library, again, through_link}) {
    if (handle != nullptr) dlclose(handle);
  }
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded with its last reference";
}

// What OpenLibrary answered: "loaded", or "refused: " and why.
std::string Open(const std::string& path) {
  std::string why;
  return OpenLibrary(path, &why) != nullptr ? "loaded" : "refused: " + why;
}

// What OpenLibrary answered in a child of the test, or how the child ended
// when it did not answer, for a load that hangs or crashes the loader.
std::string OpenInChild(const std::string& path) {
  return AnswerInChild([&] { return Open(path); });
}

// A plug-in installed with its run path under "$ORIGIN" finds the project's
// libraries beside its folder. What lies there is read as the plug-in is: a
// FIFO would hold the load for good, a copy cut short would end the process
// with SIGBUS. The refusal names the library, where the run path found it.
TEST_F(LibraryFileTest, ALibraryFoundBesideThePlugInIsReadAsThePlugInIs) {
  const std::string kovsdk = OsReadText(VELMORA_TEST_KOVSDK);
  ASSERT_GT(kovsdk.size(), 5000u);
  fs::create_directory(dir_.path() / "VADA");
  const std::string plugin =
      Library("VADA/Vada_Beside.dll", WithRunPath(OsReadText(VELMORA_TEST_IO_DRIVER), "$ORIGIN/.."));
  const std::string beside = dir_ / "libKOVSDK.so";
  const std::string named = "its library \"libKOVSDK.so\" in \"" + (dir_ / "VADA/..") + "/\": ";
  struct Case {
    const char* what;
    void (*lay)(const std::string& at, const std::string& library);
    std::string answer;
  } cases[] = {
      {"nothing: the loader finds it itself", [](const std::string&, const std::string&) {}, "loaded"},
      {"a sound copy", [](const std::string& at, const std::string& library) { OsWriteText(at, library); },
       "loaded"},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
       "refused: " + named + "not a regular file"},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); },
       "refused: " + named + "not a regular file"},
      {"a copy cut short",
       [](const std::string& at, const std::string& library) { OsWriteText(at, library.substr(0, 5000)); },
       "refused: " + named + Declared(5000, kovsdk.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(beside);
    c.lay(beside, kovsdk);
    EXPECT_EQ(OpenInChild(plugin), c.answer);
  }
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The copy the loader maps cannot be changed by anyone, the name the loader
// gets for it (the one a debugger watching the loads reads and opens in its
// own process) names it in every process, and a copy is closed once its
// library is unloaded: loads and unloads without end cost no descriptors.
TEST_F(LibraryFileTest, TheLoadedCopyIsSealedNamedForEveryProcessAndClosedOnceUnloaded) {
  const std::string path = Library("Vada_Sealed.dll", OsReadText(VELMORA_TEST_LOAD_PROBE));
  std::string why;
  void* library = OpenLibrary(path, &why);
  ASSERT_NE(library, nullptr) << why;
  const std::vector<int> copies = MemoryFilesNamed("Vada_Sealed.dll");
  ASSERT_EQ(copies.size(), 1u);
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(fcntl(copies[0], F_GET_SEALS) & kSeals, kSeals);
  const auto name_at_load = reinterpret_cast<const char* (*)()>(dlsym(library, "velmora_test_name_at_load"));
  ASSERT_NE(name_at_load, nullptr);
  EXPECT_EQ(std::string(name_at_load()), "/proc/" + fs::read_symlink("/proc/self").string() + "/fd/" +
                                             std::to_string(copies[0]));
  dlclose(library);
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded: the next load makes a copy";

  const size_t before = OpenDescriptors();
  for (int load = 0; load < 40; ++load) {
    library = OpenLibrary(path, &why);
    ASSERT_NE(library, nullptr) << why;
    dlclose(library);
  }
  // The last copy is closed by the next load.
  EXPECT_LE(OpenDescriptors(), before + 1);
  EXPECT_LE(MemoryFilesNamed("Vada_Sealed.dll").size(), 1u);
}

// In a PID namespace that kept its parent's /proc (unshare -p -f without
// --mount-proc), getpid() is 1 and /proc/1 the parent namespace's first
// process: the copy is named by the number /proc/self gives, or the loader
// opens another process's descriptor. Root makes such a namespace; anyone
// may in a user namespace of their own where the system allows those.
TEST_F(LibraryFileTest, APlugInLoadsInAPidNamespaceThatKeptItsParentsProc) {
  const std::string path = Library("Vada_Namespaced.dll", OsReadText(VELMORA_TEST_IO_DRIVER));
  const std::string answer = AnswerInChild([&] {
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      return std::string("no PID namespace (") + std::strerror(errno) + ")";
    }
    return AnswerInChild([&] { return getpid() == 1 ? Open(path) : "getpid() is " + std::to_string(getpid()); });
  });
  EXPECT_EQ(answer, "loaded");
}

}  // namespace
}  // namespace velmora
