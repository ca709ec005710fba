#include "foundation/library_extent.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <vector>

namespace velmora {
namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);

constexpr unsigned char kNativeClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kNativeByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

constexpr uint64_t kNoEnd = UINT64_MAX;

// start + count x size, or kNoEnd when it does not fit 64 bits.
uint64_t EndOf(uint64_t start, uint64_t count, uint64_t size) {
  uint64_t length = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(count, size, &length) || __builtin_add_overflow(start, length, &end)) return kNoEnd;
  return end;
}

bool IsNativeElf(const Header& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == kNativeClass &&
         header.e_ident[EI_DATA] == kNativeByteOrder && header.e_ident[EI_VERSION] == EV_CURRENT &&
         header.e_phentsize == sizeof(ProgramHeader);
}

// The section header table's end. With more than 0xff00 sections the count is
// kept in the first entry and e_shnum is 0: that entry at least is needed.
uint64_t SectionTableEnd(const Header& header) {
  if (header.e_shoff == 0) return 0;
  const uint64_t count = header.e_shnum != 0 ? header.e_shnum : 1;
  return EndOf(header.e_shoff, count, header.e_shentsize);
}

// The furthest end of a loadable segment's bytes in the file; kNoEnd when the
// table cannot be read.
uint64_t SegmentsEnd(const LibraryBytes& file, const Header& header) {
  std::vector<ProgramHeader> table(header.e_phnum);
  if (!table.empty() &&
      !file.read(file.source, header.e_phoff, table.data(), table.size() * sizeof(ProgramHeader))) {
    return kNoEnd;
  }
  uint64_t end = 0;
  for (const ProgramHeader& segment : table) {
    if (segment.p_type != PT_LOAD) continue;
    const uint64_t reach = EndOf(segment.p_offset, 1, segment.p_filesz);
    if (reach > end) end = reach;
  }
  return end;
}

}  // namespace

uint64_t DeclaredLibrarySize(const LibraryBytes& file) {
  Header header{};
  if (file.size < sizeof header || !file.read(file.source, 0, &header, sizeof header)) return 0;
  if (!IsNativeElf(header)) return 0;
  uint64_t declared = sizeof header;
  const uint64_t table_end = EndOf(header.e_phoff, header.e_phnum, sizeof(ProgramHeader));
  if (table_end > declared) declared = table_end;
  // A table past the file's end already tells: it is not read.
  if (IsTruncatedLibrary(declared, file.size)) return declared;
  const uint64_t segments_end = SegmentsEnd(file, header);
  if (segments_end > declared) declared = segments_end;
  const uint64_t sections_end = SectionTableEnd(header);
  if (sections_end > declared) declared = sections_end;
  return declared;
}

}  // namespace velmora
