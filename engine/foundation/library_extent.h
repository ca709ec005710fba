#pragma once
// How long a library file must be for what its ELF headers declare. The
// loader maps each loadable segment from the file by the sizes the program
// headers give; a file cut short (an interrupted copy) leaves pages past its
// end mapped, and the first touch of one ends the process with SIGBUS before
// the loader can say anything. So the sizes are checked against the file
// first.
//
// The plug-in folders are writable by the file service: every header field is
// hostile input and every sum is taken without overflow.
#include <cstddef>
#include <cstdint>

namespace velmora {

// The file under examination: its size and a reader of its bytes.
struct LibraryBytes {
  uint64_t size;
  // Copies `count` bytes from `offset` to `out`; false when not all of them
  // can be read.
  bool (*read)(const void* source, uint64_t offset, void* out, size_t count);
  const void* source;
};

// The bytes the file must hold: the ELF header, the program header table,
// every loadable segment's bytes in the file and the section header table
// (it lies at the end of a file as the linker writes it, so a cut anywhere
// leaves it short); UINT64_MAX when a declared end does not fit 64 bits.
// 0 when the headers are no concern of this check: a file shorter than an ELF
// header, no ELF file, or one of another class, byte order or program header
// size than this machine's; the loader refuses those itself before it maps
// anything ("file too short", "invalid ELF header", "wrong ELF class").
uint64_t DeclaredLibrarySize(const LibraryBytes& file);

// True when the file is shorter than its headers declare.
inline bool IsTruncatedLibrary(uint64_t declared, uint64_t size) { return declared > size; }

}  // namespace velmora
