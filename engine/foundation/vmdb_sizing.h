#pragma once
// Sizing: the directory of a new VMDB filled with the element sizes and
// capacities this code image needs, before the block is allocated.
#include <cstdint>

#include "foundation/vmdb.h"

namespace velmora {

struct CodeImage;

enum VmdbSizingResult : uint16_t {
  kSizingOk = 0,
  kSizingBadImage = 1,       // signature or structure check failed
  kSizingTooLarge = 2,       // a capacity beyond 65535 entries or a block beyond an engine address
};

// Entries of the call stack: the active stack and one save area for every
// main program, each of call depth + 1 entries so that a saved stack never
// overlaps its neighbour.
uint32_t CallStackEntries(const CodeImage& image);

// Zeroes the directory and fills every table's element size and capacity or
// byte size. 0, or a VmdbSizingResult, or the symbol-table sizing's code.
uint16_t SizeVmdbDirectory(const CodeImage& image, VmdbTable (&directory)[kVmdbTableCount]);

}  // namespace velmora
