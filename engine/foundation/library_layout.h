#pragma once
// Whether the loader can map a library as its program headers describe it.
// The loader trusts the headers: it maps every loadable segment where its
// header says, reads the dynamic section, the notes and the thread-local
// image at the addresses their headers give and changes the protection of
// the range the read-only-after-relocation header names. A header that lies
// (segments that overlap, come out of order or are not aligned, a dynamic
// section outside the mapped bytes, a loadable segment turned into another
// kind) makes it touch memory that is not the library's, and the process
// ends with SIGSEGV at every start, before anything names the file.
//
// So the headers are checked as one image first: a shared library of this
// machine whose loadable segments follow each other in the file and in
// memory without overlap or gap, each aligned as the loader maps it, whose
// other segments lie in the bytes a loadable segment maps, with one dynamic
// section in writable memory that ends within its bytes and some code to
// run. What the segments hold (code, relocations, symbols) is not judged:
// whoever can write a plug-in folder can put any code there.
#include <cstdint>
#include <string>

#include "foundation/library_extent.h"

namespace velmora {

// Why the ELF header alone makes `file` no library of this machine: the
// first texts of LibraryLayoutFault, or "". It needs no byte past the header,
// so it is asked before the size the headers declare, which a program header
// count that lies makes out of whatever bytes follow the real table.
std::string LibraryHeaderFault(const LibraryBytes& file);

// Why the loader must not map `file`: "built for another machine (...)",
// "not a shared library (...)", "damaged: ..." naming the program header at
// fault; "" when the layout is sound, and also for a file the loader refuses
// itself before it maps anything (too short for an ELF header, no ELF magic).
// `page_size` is the loader's page size. The file must hold every byte
// DeclaredLibrarySize declares (see IsTruncatedLibrary).
std::string LibraryLayoutFault(const LibraryBytes& file, uint64_t page_size);

}  // namespace velmora
