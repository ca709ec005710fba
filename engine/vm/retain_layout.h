#pragma once
// Retained variables: the ranges of the value tables that the code image
// declares retained, kept as a RetainLayout inside VmdbAppInfo (and so saved
// with "j8.hot"), and the calls the supervisor makes at start, after every
// cycle and at stop. The bytes themselves go to whatever retain back end the
// supervisor installed; without one nothing is stored and nothing is loaded.
#include <cstddef>
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

struct CodeImage;
struct Vmdb;

// The typed segments, in the order every copy uses (retain memory, retain
// file); the raw-area block follows them.
enum RetainSegment : int {
  kRetainSegment8Bit = 0,
  kRetainSegment16Bit = 1,
  kRetainSegment32Bit = 2,
  kRetainSegment64Bit = 3,
  kRetainSegmentTime = 4,
  kRetainSegmentString = 5,
  kRetainTypedSegments = 6,
  kRetainSegmentRaw = 6,
  kRetainSegments = 7,
};

// At byte 28 of VmdbAppInfo.
struct RetainLayout {
  // First retained value of each typed table; for STRING the StringValue of
  // the first retained string, or the STRING pointer table when none is.
  EngineAddr segment[kRetainTypedSegments];      // 0
  uint16_t segment_size[kRetainTypedSegments];   // 24: bytes
  uint32_t signature;                            // 36: descriptor byte 88
  CodeAddr descriptor;                           // 40: the retain descriptor in the code image
  uint32_t reserved;                             // 44
  EngineAddr raw_block;                          // 48: 0 when none
  uint32_t raw_size;                             // 52
};
static_assert(sizeof(RetainLayout) == 56);
static_assert(offsetof(RetainLayout, segment) == 0);
static_assert(offsetof(RetainLayout, segment_size) == 24);
static_assert(offsetof(RetainLayout, signature) == 36);
static_assert(offsetof(RetainLayout, descriptor) == 40);
static_assert(offsetof(RetainLayout, reserved) == 44);
static_assert(offsetof(RetainLayout, raw_block) == 48);
static_assert(offsetof(RetainLayout, raw_size) == 52);

// The layout inside the block, or null when the block has no VmdbAppInfo.
RetainLayout* GetRetainLayout(Vmdb* vmdb);
const RetainLayout* GetRetainLayout(const Vmdb* vmdb);

// The layout resolved to native ranges for the back end, segment by segment
// in copy order. A segment whose bytes do not lie wholly inside the block has
// a null `data` but keeps its size, so the positions of the later segments in
// the retain memory do not depend on the block.
struct RetainSegments {
  uint32_t signature;
  uint8_t* data[kRetainSegments];
  uint32_t size[kRetainSegments];
};
RetainSegments ResolveRetainSegments(const Vmdb* vmdb, const RetainLayout& layout);

// The retain back end (the supervisor's store in the controller's retain
// memory). The retain name is handed through; the back end may ignore it.
struct RetainBackEnd {
  // True when the store holds values of this layout signature.
  bool (*signature_matches)(uint32_t signature) = nullptr;
  // 0 when the values were loaded, 1 when not.
  uint16_t (*load)(const RetainSegments& segments, const char* retain_name) = nullptr;
  // True when the typed segments fit the store.
  bool (*fits)(const RetainSegments& segments, const char* retain_name) = nullptr;
  // At stop: an all-empty layout clears the stored signature.
  void (*store)(const RetainSegments& segments, const char* retain_name) = nullptr;
  // After every cycle.
  void (*store_cycle)(const RetainSegments& segments) = nullptr;
};
// Installed once at start-up; null (or an empty table) removes it.
void InstallRetainBackEnd(const RetainBackEnd* back_end);

// Fills the layout from the image's retain descriptor (a build step; the
// signature of the build hook). kBuildBadImage when a retained range reaches
// outside its table or beyond the 65535 bytes a segment size can hold; an
// image without a descriptor retains nothing.
uint16_t BuildRetainLayout(const CodeImage& image, Vmdb* vmdb);

// 0 when the image's layout signature equals the running one, else
// kVmErrorRetainLayoutChanged (28): the online change is refused.
uint16_t CheckRetainLayout(const CodeImage& image, const Vmdb* vmdb);

// After the block moved or the code was replaced (warm start, online change):
// 28 when the signatures differ; else 0 after pointing the layout at the
// tables again. The sizes stay.
uint16_t RebindRetainLayout(const CodeImage& image, Vmdb* vmdb);

// 0 when the retained values were loaded from the back end, 1 when not (no
// back end, another signature).
uint16_t LoadRetainedValues(Vmdb* vmdb, const char* retain_name);

// True when the back end holds values of the image's layout signature.
bool CheckRetainStoreSignature(const CodeImage& image, const char* retain_name);

// 1 when the retained ranges fit the back end; else posts engine error 31
// (kVmErrorRetainTooLarge) and gives 0.
int CheckRetainFits(Vmdb* vmdb, const char* retain_name);

// At stop.
void StoreRetainedValues(Vmdb* vmdb, const char* retain_name);
// After every cycle.
void StoreRetainedValuesCycle(Vmdb* vmdb);

// The retain file of the standard functions that save and load the retained
// values: u32 layout signature, then the non-empty segments in order,
// little-endian. Save gives 1 when the file was written whole (atomically),
// 0 otherwise. Load gives 1 when the file holds this layout's signature and
// every segment; only then is anything written into the block.
int SaveRetainFile(Vmdb* vmdb, const char* path);
int LoadRetainFile(Vmdb* vmdb, const char* path);

}  // namespace velmora
