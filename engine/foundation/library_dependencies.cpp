/*
 * Works out from an ELF file's headers where its needed libraries would lie beside it, without
 * loading anything. The steps build on each other: the program headers lead to the dynamic
 * section, whose entries give offsets into a string table, and that table is found through the
 * loadable segment covering its address. The run path read from it is split into folders, and each
 * folder is joined with each usable library name. A failure before the names are reached gives an
 * empty result, while a bad name drops just that library.
 */
#include "foundation/library_dependencies.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using DynamicEntry = ElfW(Dyn);

// What the dynamic section says about dependencies; offsets into the string
// table.
struct Dependencies {
  std::vector<uint64_t> needed;
  uint64_t run_path = UINT64_MAX;  // DT_RUNPATH, else DT_RPATH
  uint64_t old_run_path = UINT64_MAX;
  // A virtual address, not a file offset; StringTable translates it.
  uint64_t table_address = 0;
  uint64_t table_size = 0;
  bool has_table = false;
};

bool ReadTable(const LibraryBytes& file, std::vector<ProgramHeader>* table) {
  Header header{};
  if (file.size < sizeof header || !file.read(file.source, 0, &header, sizeof header)) return false;
  if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0) return false;
  // The count has 16 bits, so even before the read shows the entries exist, at most 65535 are
  // allocated, under 4 MB at 56 bytes each.
  table->resize(header.e_phnum);
  return file.read(file.source, header.e_phoff, table->data(), table->size() * sizeof(ProgramHeader));
}

bool ReadDependencies(const LibraryBytes& file, const std::vector<ProgramHeader>& table, Dependencies* found) {
  for (const ProgramHeader& segment : table) {
    if (segment.p_type != PT_DYNAMIC) continue;
    // Sized by the file before anything is allocated for it.
    if (segment.p_filesz > file.size || segment.p_filesz < sizeof(DynamicEntry)) return false;
    std::vector<DynamicEntry> entries(segment.p_filesz / sizeof(DynamicEntry));
    if (!file.read(file.source, segment.p_offset, entries.data(), entries.size() * sizeof(DynamicEntry))) {
      return false;
    }
    for (const DynamicEntry& entry : entries) {
      const uint64_t value = entry.d_un.d_val;
      switch (entry.d_tag) {
        // Entries after the end mark are ignored. Without a string table address the offsets
        // collected so far mean nothing, so that counts as failure.
        case DT_NULL: return found->has_table;
        case DT_NEEDED: found->needed.push_back(value); break;
        case DT_RUNPATH: found->run_path = value; break;
        // Kept apart from DT_RUNPATH so that the order of the two entries does not matter.
        case DT_RPATH: found->old_run_path = value; break;
        case DT_STRTAB:
          found->table_address = value;
          found->has_table = true;
          break;
        case DT_STRSZ: found->table_size = value; break;
        default: break;
      }
    }
    return false;  // no end entry
  }
  return false;
}

// The string table's bytes, found through the loadable segment that maps its
// address; empty when none does.
std::string StringTable(const LibraryBytes& file, const std::vector<ProgramHeader>& table,
                        const Dependencies& found) {
  for (const ProgramHeader& load : table) {
    // The address is compared with the segment's start first, so the subtraction cannot wrap below
    // zero. A table at 0x1400 in a segment at 0x1000 lies 0x400 bytes into that segment's file
    // bytes.
    if (load.p_type != PT_LOAD || found.table_address < load.p_vaddr ||
        found.table_address - load.p_vaddr >= load.p_filesz) {
      continue;
    }
    const uint64_t into = found.table_address - load.p_vaddr;
    const uint64_t size = std::min(found.table_size, load.p_filesz - into);
    if (size == 0 || size > file.size) return "";
    std::string bytes(size, '\0');
    if (!file.read(file.source, load.p_offset + into, bytes.data(), bytes.size())) return "";
    return bytes;
  }
  return "";
}

// The string at `offset` when it ends inside the table.
bool StringAt(const std::string& strings, uint64_t offset, std::string* text) {
  // This also refuses the UINT64_MAX that marks an absent run path.
  if (offset >= strings.size()) return false;
  const size_t end = strings.find('\0', offset);
  if (end == std::string::npos) return false;
  *text = strings.substr(offset, end - offset);
  return true;
}

// The run path's folders that lie under "$ORIGIN", with it put in.
std::vector<std::string> OriginFolders(const std::string& run_path, const std::string& origin) {
  std::vector<std::string> folders;
  size_t start = 0;
  // With origin "/opt/app", the run path "$ORIGIN/..:/usr/lib" gives just "/opt/app/..": the
  // second folder holds no token and is left out. The loop ends because `start` moves past the
  // size after the last piece.
  while (start <= run_path.size()) {
    size_t end = run_path.find(':', start);
    if (end == std::string::npos) end = run_path.size();
    std::string folder = run_path.substr(start, end - start);
    start = end + 1;
    bool under_origin = false;
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
      // The search resumes behind the inserted text, so a pass does not replace inside what it has
      // just put in.
      for (size_t at = folder.find(token); at != std::string::npos; at = folder.find(token, at + origin.size())) {
        folder.replace(at, std::strlen(token), origin);
        under_origin = true;
      }
    }
    if (under_origin) folders.push_back(folder);
  }
  return folders;
}

}  // namespace

std::vector<std::vector<std::string>> OriginDependencies(const LibraryBytes& file, const std::string& origin) {
  std::vector<ProgramHeader> table;
  Dependencies found;
  if (!ReadTable(file, &table) || !ReadDependencies(file, table, &found)) return {};
  const std::string strings = StringTable(file, table, found);
  std::string run_path;
  // The older run path is consulted only when DT_RUNPATH is absent or its string cannot be taken.
  if (!StringAt(strings, found.run_path, &run_path) && !StringAt(strings, found.old_run_path, &run_path)) return {};
  const std::vector<std::string> folders = OriginFolders(run_path, origin);
  if (folders.empty()) return {};
  std::vector<std::vector<std::string>> dependencies;
  for (const uint64_t offset : found.needed) {
    std::string name;
    // A name with a separator is a path of its own, which no run path finds.
    if (!StringAt(strings, offset, &name) || name.empty() || name.find('/') != std::string::npos) continue;
    std::vector<std::string> candidates;
    // Existence is not tested here; folder order is kept because the caller takes the first
    // candidate that exists.
    for (const std::string& folder : folders) candidates.push_back(folder + "/" + name);
    dependencies.push_back(std::move(candidates));
  }
  return dependencies;
}

}  // namespace velmora
