// A library whose program headers lie is refused before the loader maps it:
// the loader trusts them and would touch memory that is not the library's.
// The cases are a real built library with one header changed, as a damaged
// copy or a hostile writer leaves it.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/library_file.h"
#include "os_test_support.h"
#include "settled_clock.h"

namespace velmora {
namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// The bytes of a built library with its headers at hand.
class Library {
 public:
  explicit Library(std::string bytes) : bytes_(std::move(bytes)) {}
  Header* header() { return reinterpret_cast<Header*>(bytes_.data()); }
  ProgramHeader* segment(size_t index) {
    return reinterpret_cast<ProgramHeader*>(bytes_.data() + header()->e_phoff) + index;
  }
  size_t segments() { return header()->e_phnum; }
  // The index of the `nth` segment of `type`.
  size_t Nth(uint32_t type, size_t nth = 0) {
    for (size_t i = 0; i < segments(); ++i) {
      if (segment(i)->p_type == type && nth-- == 0) return i;
    }
    ADD_FAILURE() << "no such segment";
    return 0;
  }
  ProgramHeader* load(size_t nth) { return segment(Nth(PT_LOAD, nth)); }
  ProgramHeader* dynamic() { return segment(Nth(PT_DYNAMIC)); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class LibraryLayoutTest : public testing::Test {
 protected:
  LibraryLayoutTest() : built_(OsReadText(VELMORA_TEST_IO_DRIVER)) {}
  std::string Write(const Library& library) const {
    const std::string path = dir_ / "Vada_Shaped.dll";
    OsWriteText(path, library.bytes());
    return path;
  }

  // What the headers say is the question here, not when the file was written.
  const SettledFiles settled_;
  OsScratchDir dir_;
  const std::string built_;
};

// The built library as it is: four loadable segments (headers, code,
// constants, data) with the dynamic section in the data. The cases below
// depend on that.
TEST_F(LibraryLayoutTest, TheBuiltLibraryIsSound) {
  Library library(built_);
  ASSERT_EQ(LibraryFileFault(Write(library)), "");
  ASSERT_NE(library.load(3)->p_flags & PF_W, 0u);
  ASSERT_NE(library.load(1)->p_flags & PF_X, 0u);
}

TEST_F(LibraryLayoutTest, HeadersThatLieAreRefusedWithWhy) {
  struct Case {
    const char* what;
    void (*lie)(Library* library);
    std::string why;  // a part of it
  } cases[] = {
      {"the code overlapping the headers' segment", [](Library* l) { l->load(1)->p_vaddr -= kPage; },
       "(loadable) overlaps the loadable segment ahead of it"},
      {"loads out of order", [](Library* l) { std::swap(*l->load(1), *l->load(2)); },
       "(loadable) comes before the loadable segment ahead of it"},
      {"a load not aligned", [](Library* l) { l->load(1)->p_vaddr += 0x10; }, "(loadable) is not aligned"},
      {"an alignment of no power of two", [](Library* l) { l->load(2)->p_align = 3 * kPage; },
       "not a power of two of at least a page"},
      {"an alignment below a page", [](Library* l) { l->load(2)->p_align = 16; },
       "not a power of two of at least a page"},
      {"more bytes in the file than in memory", [](Library* l) { l->load(3)->p_filesz = l->load(3)->p_memsz + 8; },
       "holds more bytes in the file than in memory"},
      {"code cut in the file", [](Library* l) { l->load(1)->p_filesz -= 0x40; },
       "(loadable, read-only) is larger in memory than in the file"},
      {"the dynamic section's address past the loads", [](Library* l) { l->dynamic()->p_vaddr += 0x100000; },
       "(dynamic) lies outside the bytes its loadable segments map"},
      {"the dynamic section's bytes elsewhere in the file", [](Library* l) { l->dynamic()->p_offset -= 0x100; },
       "(dynamic) lies outside the bytes its loadable segments map"},
      {"the data made read-only", [](Library* l) { l->load(3)->p_flags &= ~PF_W; },
       "(loadable, read-only) is larger in memory than in the file"},
      {"the constants made unreadable", [](Library* l) { l->load(2)->p_flags &= ~PF_R; },
       "(loadable) cannot be read"},
      {"the code's load made a note", [](Library* l) { l->load(1)->p_type = PT_NOTE; },
       "(loadable) leaves a gap of"},
      {"the data's load made a note", [](Library* l) { l->load(3)->p_type = PT_NOTE; },
       "lies outside the bytes its loadable segments map"},
      {"the data's load moved a page on", [](Library* l) { l->load(3)->p_vaddr += kPage; },
       "(loadable) leaves a gap of 0x"},
      {"the first load not at the file's start",
       [](Library* l) {
         l->load(0)->p_offset += kPage;
         l->load(0)->p_vaddr += kPage;
       },
       "(loadable) is the first and does not map the file's beginning"},
      {"no code", [](Library* l) { l->load(1)->p_flags &= ~PF_X; }, "damaged: no loadable segment holds code"},
      {"no load at all",
       [](Library* l) {
         for (size_t i = 0; i < l->segments(); ++i) {
           if (l->segment(i)->p_type == PT_LOAD) l->segment(i)->p_type = PT_NULL;
         }
       },
       "damaged: no loadable segment"},
      {"no dynamic section", [](Library* l) { l->dynamic()->p_type = PT_NULL; },
       "damaged: 0 dynamic sections, not one"},
      {"another machine", [](Library* l) { l->header()->e_machine = EM_S390; }, "built for another machine ("},
      {"an executable", [](Library* l) { l->header()->e_type = ET_EXEC; }, "not a shared library (ELF type 2)"},
      {"no program headers", [](Library* l) { l->header()->e_phnum = 0; }, "damaged: 0 program headers"},
      // What follows the real table is read as more headers; here one that
      // reaches past the file's end, which must not hide the count's lie.
      {"too many program headers",
       [](Library* l) {
         ProgramHeader* past = l->segment(l->segments());
         *past = *l->load(0);
         past->p_filesz = past->p_memsz = uint64_t{1} << 40;
         l->header()->e_phnum = 129;
       },
       "damaged: 129 program headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library library(built_);
    c.lie(&library);
    std::string why;
    EXPECT_EQ(OpenLibrary(Write(library), &why), nullptr);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// One header field of the built library changed at random, as a fuzzer
// would; what was changed, for the failure.
std::string Mutate(std::mt19937_64* random, Library* library) {
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(*random); };
  if (pick(5) == 0) {
    const size_t at = pick(sizeof(Header));
    reinterpret_cast<uint8_t*>(library->header())[at] = static_cast<uint8_t>(pick(256));
    return "ELF header byte " + std::to_string(at);
  }
  const size_t index = pick(library->segments());
  ProgramHeader* segment = library->segment(index);
  const std::string which = "program header " + std::to_string(index);
  const uint32_t types[] = {PT_NULL, PT_LOAD, PT_DYNAMIC, PT_NOTE, PT_PHDR, PT_TLS, PT_GNU_RELRO, PT_GNU_STACK};
  const int64_t steps[] = {1, -1, 8, -8, 0x10, static_cast<int64_t>(kPage), -static_cast<int64_t>(kPage),
                           0x100000};
  uint64_t* fields[] = {&segment->p_offset, &segment->p_vaddr, &segment->p_filesz, &segment->p_memsz,
                        &segment->p_align};
  const size_t field = pick(std::size(fields));
  const std::string named = which + " field " + std::to_string(field);
  switch (pick(4)) {
    case 0:
      segment->p_type = types[pick(std::size(types))];
      return which + " type";
    case 1:
      segment->p_flags ^= 1u << pick(3);
      return which + " flags";
    case 2:
      *fields[field] += static_cast<uint64_t>(steps[pick(std::size(steps))]);
      return named + " stepped";
    default:
      *fields[field] = pick(2) == 0 ? (*random)() : library->segment(pick(library->segments()))->p_vaddr;
      return named + " replaced";
  }
}

// Whatever one changed header says, the library is refused or it loads; the
// load runs in a child, where a crash shows as its death.
TEST_F(LibraryLayoutTest, RandomHeaderChangesAreRefusedOrLoadWithoutACrash) {
  constexpr int kRuns = 400;
  int refused = 0;
  for (int seed = 1; seed <= kRuns; ++seed) {
    std::mt19937_64 random(seed);
    Library library(built_);
    const std::string changed = Mutate(&random, &library);
    const std::string path = Write(library);
    std::string why = LibraryFileFault(path);
    if (!why.empty()) {
      ++refused;
      continue;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void* loaded = OpenLibrary(path);
      _exit(loaded != nullptr ? 10 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11))
        << "seed " << seed << ", " << changed << ": the load crashed ("
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)))
        << ")";
  }
  EXPECT_GT(refused, kRuns / 4) << "the changes reach the check";
}

}  // namespace
}  // namespace velmora
