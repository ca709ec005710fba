#pragma once
// The retain back end: the retained values live in the controller's retain
// memory (memory type 1 of the controller SDK), from its reported size M on:
//
//   M       u32 layout signature of the application that stored them
//           (0 after a stop with nothing to retain)
//   M + 4   the non-empty segments back to back, in copy order
//
// M is asked again at every call. The memory holds 2 x M bytes; a segment that
// would reach past its end is neither stored nor loaded, nor is any after it.
//
// The operator can export the memory to "<base name>.ret" in the program
// directory, import it back and zero its lower area. One lock, the retain
// lock, serialises every access made here; the cycle thread takes it while
// holding the VMDB lock, nobody takes them the other way round.
#include <cstddef>
#include <cstdint>
#include <string>

#include "supervisor/runtime_config.h"
#include "vm/retain_layout.h"

namespace velmora {

// The callbacks of the retain layer.
bool RetainSignatureMatches(uint32_t signature);
uint16_t RetainLoad(const RetainSegments& segments, const char* retain_name);  // 0 loaded, 1 not
bool RetainFits(const RetainSegments& segments, const char* retain_name);      // raw block not counted
void RetainStore(const RetainSegments& segments, const char* retain_name);
void RetainStoreCycle(const RetainSegments& segments);

// Hands the callbacks above to the retain layer; once at start-up.
void InstallRetainStore();

// The retain name: the retain file base name of Config.bin and ".ret".
// Export and import refuse a base name that IsSafeRetainBaseName (see
// supervisor/runtime_config.h) refuses, also one set since the start.
std::string RetainName();

// The export file: two blocks, each a u32 length n = M - 4 and n bytes, the
// first from address 0, the second from address n; little-endian.
//
// Both give 1 on success. On failure they give 0 and copy the reason into
// `message` (`size` bytes, cut and NUL-terminated). The export is written
// atomically. The import reads and checks the whole file before it writes
// anything: a short, overlong or empty file changes nothing. A block longer
// than this memory's is cut, a shorter one fills the start of its block.
int ExportRetainFile(char* message, size_t size);
int ImportRetainFile(char* message, size_t size);

// The operator's Clear: M - 8 zero bytes from address 0.
void ClearRetainMemory();

}  // namespace velmora
