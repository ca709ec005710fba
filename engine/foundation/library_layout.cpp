#include "foundation/library_layout.h"

#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora {
namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using DynamicEntry = ElfW(Dyn);

constexpr unsigned char kNativeClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kNativeByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

#if defined(__x86_64__)
constexpr uint16_t kNativeMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kNativeMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t kNativeMachine = EM_ARM;
#elif defined(__i386__)
constexpr uint16_t kNativeMachine = EM_386;
#elif defined(__riscv)
constexpr uint16_t kNativeMachine = EM_RISCV;
#else
#error "the ELF machine of this processor is not known here"
#endif

// Real libraries have about ten; the loader copies the table onto its stack,
// so a huge count alone could overflow it.
constexpr uint16_t kMostProgramHeaders = 128;

// A range of addresses or file offsets; `end` is past its last byte.
struct Range {
  uint64_t start;
  uint64_t end;
  bool Holds(const Range& inner) const { return inner.start >= start && inner.end <= end; }
};

bool RangeOf(uint64_t start, uint64_t size, Range* range) {
  range->start = start;
  return !__builtin_add_overflow(start, size, &range->end);
}

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }
uint64_t PageDown(uint64_t value, uint64_t page) { return value & ~(page - 1); }
// Only taken of ends that fit below the top page, which every segment checked
// here does (an end past it cannot be mapped and is refused first).
uint64_t PageUp(uint64_t value, uint64_t page) { return PageDown(value + page - 1, page); }

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Damaged(size_t index, const std::string& what) {
  return "damaged: program header " + std::to_string(index) + " " + what;
}

std::string MachineFault(const Header& header) {
  if (header.e_ident[EI_CLASS] != kNativeClass || header.e_ident[EI_DATA] != kNativeByteOrder ||
      header.e_ident[EI_VERSION] != EV_CURRENT || header.e_machine != kNativeMachine) {
    return "built for another machine (ELF class " + std::to_string(header.e_ident[EI_CLASS]) + ", byte order " +
           std::to_string(header.e_ident[EI_DATA]) + ", version " + std::to_string(header.e_ident[EI_VERSION]) +
           ", machine " + std::to_string(header.e_machine) + ")";
  }
  if (header.e_type != ET_DYN) return "not a shared library (ELF type " + std::to_string(header.e_type) + ")";
  if (header.e_phentsize != sizeof(ProgramHeader)) {
    return "damaged: its program headers are " + std::to_string(header.e_phentsize) + " bytes each, not " +
           std::to_string(sizeof(ProgramHeader));
  }
  if (header.e_phnum == 0 || header.e_phnum > kMostProgramHeaders) {
    return "damaged: " + std::to_string(header.e_phnum) + " program headers, not 1 to " +
           std::to_string(kMostProgramHeaders);
  }
  return "";
}

// One loadable segment on its own: the loader maps its pages from the file at
// an offset congruent to its address, then clears what lies past its file
// bytes.
std::string LoadFault(const ProgramHeader& load, size_t index, uint64_t page) {
  Range bytes{};
  Range memory{};
  if (!RangeOf(load.p_offset, load.p_filesz, &bytes) || !RangeOf(load.p_vaddr, load.p_memsz, &memory) ||
      memory.end > UINT64_MAX - page) {
    return Damaged(index, "(loadable) ends beyond 64 bits");
  }
  if (!IsPowerOfTwo(load.p_align) || load.p_align < page) {
    return Damaged(index, "(loadable) has the alignment " + Hex(load.p_align) +
                              ", not a power of two of at least a page");
  }
  if (load.p_vaddr % load.p_align != load.p_offset % load.p_align) {
    return Damaged(index, "(loadable) is not aligned: its address " + Hex(load.p_vaddr) + " and offset " +
                              Hex(load.p_offset) + " differ modulo " + Hex(load.p_align));
  }
  // The loader reads every segment (relocations, constants, unwind tables)
  // and the linker makes each one readable.
  if ((load.p_flags & PF_R) == 0) return Damaged(index, "(loadable) cannot be read");
  if (load.p_filesz > load.p_memsz) return Damaged(index, "(loadable) holds more bytes in the file than in memory");
  // Only writable data has bytes the file does not hold (zeroed variables);
  // code or constants shorter in the file than in memory were cut.
  if (load.p_filesz != load.p_memsz && (load.p_flags & PF_W) == 0) {
    return Damaged(index, "(loadable, read-only) is larger in memory than in the file");
  }
  return "";
}

// A loadable segment after the one before it: later in the file and in
// memory, sharing no page with it, and with no more room between them than
// its alignment asks for (a segment turned into another kind leaves such a
// hole, and code or constants that were there are missing).
std::string SequenceFault(const ProgramHeader& before, const ProgramHeader& load, size_t index, uint64_t page) {
  const uint64_t before_file_end = before.p_offset + before.p_filesz;
  const uint64_t before_end = PageUp(before.p_vaddr + before.p_memsz, page);
  if (load.p_offset < before_file_end) {
    return Damaged(index, "(loadable) begins in the file inside the loadable segment ahead of it");
  }
  if (PageDown(load.p_vaddr, page) < before_end) {
    return Damaged(index, "(loadable) overlaps the loadable segment ahead of it");
  }
  if (PageDown(load.p_vaddr, page) - before_end > load.p_align - page) {
    return Damaged(index, "(loadable) leaves a gap of " + Hex(PageDown(load.p_vaddr, page) - before_end) +
                              " bytes after the loadable segment ahead of it");
  }
  return "";
}

// The loadable segment whose file bytes, mapped as they lie, are `bytes` at
// `address`; null when none.
const ProgramHeader* LoadHolding(const std::vector<ProgramHeader>& table, uint64_t offset, uint64_t address,
                                 uint64_t size) {
  Range bytes{};
  Range memory{};
  if (!RangeOf(offset, size, &bytes) || !RangeOf(address, size, &memory)) return nullptr;
  for (const ProgramHeader& load : table) {
    if (load.p_type != PT_LOAD) continue;
    const Range load_bytes{load.p_offset, load.p_offset + load.p_filesz};
    const Range load_memory{load.p_vaddr, load.p_vaddr + load.p_filesz};
    if (load_bytes.Holds(bytes) && load_memory.Holds(memory) &&
        offset - load.p_offset == address - load.p_vaddr) {
      return &load;
    }
  }
  return nullptr;
}

std::string TypeName(uint32_t type) {
  switch (type) {
    case PT_DYNAMIC: return "(dynamic)";
    case PT_NOTE: return "(note)";
    case PT_PHDR: return "(program header table)";
    case PT_TLS: return "(thread-local)";
    case PT_GNU_EH_FRAME: return "(unwind table)";
    case PT_GNU_PROPERTY: return "(property)";
    case PT_GNU_RELRO: return "(read-only after relocation)";
    default: return "(type " + Hex(type) + ")";
  }
}

// The dynamic section's entries end with DT_NULL inside its bytes: the loader
// reads them until it finds one.
bool DynamicEnds(const LibraryBytes& file, const ProgramHeader& dynamic) {
  if (dynamic.p_filesz > file.size) return false;
  std::vector<DynamicEntry> entries(dynamic.p_filesz / sizeof(DynamicEntry));
  if (entries.empty() ||
      !file.read(file.source, dynamic.p_offset, entries.data(), entries.size() * sizeof(DynamicEntry))) {
    return false;
  }
  for (const DynamicEntry& entry : entries) {
    if (entry.d_tag == DT_NULL) return true;
  }
  return false;
}

// A segment the loader reads or protects at its address.
std::string PlacedFault(const LibraryBytes& file, const std::vector<ProgramHeader>& table, size_t index,
                        const Range& image, uint64_t page) {
  const ProgramHeader& segment = table[index];
  switch (segment.p_type) {
    case PT_DYNAMIC:
    case PT_NOTE:
    case PT_PHDR:
    case PT_TLS:
    case PT_GNU_EH_FRAME:
    case PT_GNU_PROPERTY: {
      if (segment.p_filesz > segment.p_memsz) {
        return Damaged(index, TypeName(segment.p_type) + " holds more bytes in the file than in memory");
      }
      if (segment.p_type == PT_TLS && segment.p_align > 1 && !IsPowerOfTwo(segment.p_align)) {
        return Damaged(index, "(thread-local) has the alignment " + Hex(segment.p_align) + ", not a power of two");
      }
      // Of the thread-local image only the initialised part lies in a
      // segment; the rest is made per thread.
      const uint64_t size = segment.p_type == PT_TLS ? segment.p_filesz : segment.p_memsz;
      const ProgramHeader* load = LoadHolding(table, segment.p_offset, segment.p_vaddr, size);
      if (load == nullptr) {
        return Damaged(index, TypeName(segment.p_type) + " lies outside the bytes its loadable segments map");
      }
      if (segment.p_type != PT_DYNAMIC) return "";
      if ((load->p_flags & PF_W) == 0) return Damaged(index, "(dynamic) lies in a read-only segment");
      if (!DynamicEnds(file, segment)) return Damaged(index, "(dynamic) has no end entry within its bytes");
      return "";
    }
    case PT_GNU_RELRO: {
      Range memory{};
      if (!RangeOf(segment.p_vaddr, segment.p_memsz, &memory) ||
          !Range{image.start, PageUp(image.end, page)}.Holds(memory)) {
        return Damaged(index, TypeName(segment.p_type) + " lies outside the library's memory");
      }
      return "";
    }
    default:
      return "";
  }
}

// The ELF header of `file`; false for a file the loader refuses itself
// (too short for the header, no ELF magic).
bool ReadElfHeader(const LibraryBytes& file, Header* header) {
  return file.size >= sizeof *header && file.read(file.source, 0, header, sizeof *header) &&
         std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0;
}

}  // namespace

std::string LibraryHeaderFault(const LibraryBytes& file) {
  Header header{};
  return ReadElfHeader(file, &header) ? MachineFault(header) : "";
}

std::string LibraryLayoutFault(const LibraryBytes& file, uint64_t page_size) {
  Header header{};
  if (!ReadElfHeader(file, &header)) return "";
  if (std::string fault = MachineFault(header); !fault.empty()) return fault;
  std::vector<ProgramHeader> table(header.e_phnum);
  if (!file.read(file.source, header.e_phoff, table.data(), table.size() * sizeof(ProgramHeader))) {
    return "damaged: its program headers cannot be read";
  }

  // Out of order is said as such, before the gaps and overlaps it also makes.
  const ProgramHeader* last = nullptr;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].p_type != PT_LOAD) continue;
    if (last != nullptr && (table[i].p_vaddr < last->p_vaddr || table[i].p_offset < last->p_offset)) {
      return Damaged(i, "(loadable) comes before the loadable segment ahead of it");
    }
    last = &table[i];
  }

  const ProgramHeader* before = nullptr;
  Range image{};
  bool executable = false;
  for (size_t i = 0; i < table.size(); ++i) {
    const ProgramHeader& load = table[i];
    if (load.p_type != PT_LOAD) continue;
    std::string fault = LoadFault(load, i, page_size);
    if (fault.empty() && before == nullptr && load.p_offset != 0) {
      fault = Damaged(i, "(loadable) is the first and does not map the file's beginning");
    }
    if (fault.empty() && before != nullptr) fault = SequenceFault(*before, load, i, page_size);
    if (!fault.empty()) return fault;
    if (before == nullptr) image.start = load.p_vaddr;
    image.end = load.p_vaddr + load.p_memsz;
    executable = executable || (load.p_flags & PF_X) != 0;
    before = &load;
  }
  if (before == nullptr) return "damaged: no loadable segment";
  if (!executable) return "damaged: no loadable segment holds code";

  size_t dynamics = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].p_type == PT_DYNAMIC) ++dynamics;
    if (std::string fault = PlacedFault(file, table, i, image, page_size); !fault.empty()) return fault;
  }
  if (dynamics != 1) return "damaged: " + std::to_string(dynamics) + " dynamic sections, not one";
  return "";
}

}  // namespace velmora
