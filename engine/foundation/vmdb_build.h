#pragma once
// Fills a sized, zeroed VMDB from a code image: status and application
// records, program table, application heap, capacity checks, STRING storage,
// initial values, raw area, symbol table, pointer table and program lists,
// and the builders other parts of the engine plug in (vmdb_build_hooks.h).
// The capacity checks and initial-value loaders are reused with the keep pass
// when new code is applied to a VMDB that already holds values.
#include <cstdint>

#include "foundation/code_image.h"
#include "foundation/vmdb.h"

namespace velmora {

struct HandleHeap;

// Results of the build itself; the hooks add their own codes.
enum VmdbBuildResult : uint16_t {
  kBuildOk = 0,
  kBuildBadImage = 1,          // signature, structure, program descriptors or pointer pairs
  kBuild8BitCapacity = 9,
  kBuild16BitCapacity = 10,
  kBuild32BitCapacity = 11,
  kBuildTimeCapacity = 13,
  kBuild64BitCapacity = 19,
  kBuildStringCapacity = 20,
  kBuildPointerCapacity = 34,
  kBuildTooManyLists = 36,
  kBuildHeapAttach = 71,
};

// VAI+108 of a growable heap: the heap itself lives outside the block.
constexpr uint32_t kGrowableHeapToken = 1;

uint16_t BuildVmdb(const CodeImage& image, Vmdb* vmdb, bool open_library_hook, bool open_drivers);

// Every check a cold start makes of an image, run as its build on a scratch
// VMDB that is freed again: the image is sized, its sections parse and fit,
// its programs pass the check pass. No block handler, driver or library hook
// is called. 0 when a cold start would build it, else the build's result.
// Every road that attaches code runs it, so that no road accepts an image
// that another refuses.
uint16_t CheckImageBuilds(const CodeImage& image);

uint16_t InitStatusFromCode(const CodeImage& image, VmdbStatus* status);
uint16_t UpdateStatusFromCode(const CodeImage& image, VmdbStatus* status);

uint16_t CheckCapacity8Bit(const CodeImage& image, VmdbTable* table);
uint16_t CheckCapacity16Bit(const CodeImage& image, VmdbTable* table);
uint16_t CheckCapacity32Bit(const CodeImage& image, VmdbTable* table);
uint16_t CheckCapacity64Bit(const CodeImage& image, VmdbTable* table);
uint16_t CheckCapacityTime(const CodeImage& image, VmdbTable* table);
uint16_t CheckCapacityString(const CodeImage& image, VmdbTable* table);
uint16_t CheckCapacityPointers(const CodeImage& image, VmdbTable* table);

// The cold pass (cold true) applies every record below the table's used
// count; the keep pass only those at or above its keep-from index.
uint16_t LoadInitial8Bit(const CodeImage& image, Vmdb* vmdb, bool cold);
uint16_t LoadInitial16Bit(const CodeImage& image, Vmdb* vmdb, bool cold);
uint16_t LoadInitial32Bit(const CodeImage& image, Vmdb* vmdb, bool cold);
uint16_t LoadInitial64Bit(const CodeImage& image, Vmdb* vmdb, bool cold);
uint16_t LoadInitialTime(const CodeImage& image, Vmdb* vmdb, bool cold);
uint16_t LoadInitialStrings(const CodeImage& image, Vmdb* vmdb, bool cold);
// Records at or above the threshold offset; 1 for a record outside the raw area.
uint16_t LoadInitialRaw(const CodeImage& image, Vmdb* vmdb, uint32_t threshold);

uint16_t LoadProgramTable(const CodeImage& image, Vmdb* vmdb);
uint16_t LoadStringTable(const CodeImage& image, Vmdb* vmdb);
uint16_t LoadPointerTable(const CodeImage& image, Vmdb* vmdb);
uint16_t LoadProgramLists(const CodeImage& image, Vmdb* vmdb);
uint16_t CheckProgramLists(const CodeImage& image);

uint16_t CreateAppHeap(const CodeImage& image, Vmdb* vmdb, bool attach);
// The application heap of the block, of either kind; null without one.
HandleHeap* AppHeap(Vmdb* vmdb);
// Frees a growable heap (a fixed one lives in the block) and clears VAI+108.
void ReleaseAppHeap(Vmdb* vmdb);

}  // namespace velmora
