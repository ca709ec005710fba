#pragma once
// The application's variable-length objects (text buffers, XML documents) live
// in a handle heap: the application keeps a small 1-based handle in a DINT
// instead of an address. Two kinds share one set of operations:
//
// - fixed: one block signed "J8SH" inside the VMDB, saved and reloaded with it
//   at another address for a warm start. Every address the block stores is an
//   offset from the block's own first byte, so a reloaded block is valid where
//   it lands; only the pointers HandleHeapLock gives out move with it. Freed
//   space is reclaimed by compaction in small steps.
// - growable: a chain of handle tables outside the VMDB whose slots point to
//   blocks from the process heap; it dies with the process.
//
// Fixed block of size S (little-endian):
//   0       "J8SH"
//   4       u32 S
//   8       u32 base: the block's own offset, always 0
//   12      data area, allocations packed upward in allocation order
//   ...     handle entries, 8 bytes each, handle h at control - 8h:
//           u32 size word (bits 0-29 size, bit 30 freed, bit 31 locked;
//           0: the entry is empty), u32 data offset (0 when empty)
//   S - 24  control record: data base (12), used, capacity (S - 36),
//           flags (bit 31 clear), highest handle, freed count
// The kind of a heap is bit 31 of the fourth word of its control record.
//
// No operation locks: the heap is used on the cycle thread and by the
// supervisor while the application is stopped. A data pointer is stable only
// between HandleHeapLock and HandleHeapUnlock; compaction moves unlocked data.
#include <cstdint>

namespace velmora {

// The control record callers hold; its layout depends on the kind.
struct HandleHeap;

constexpr uint32_t kHandleHeapSignature = 0x4853384A;  // "J8SH"
constexpr uint32_t kHandleHeapHeaderSize = 12;
constexpr uint32_t kHandleHeapControlSize = 24;
constexpr uint32_t kHandleHeapEntrySize = 8;
constexpr uint32_t kHandleHeapGrowable = 0x80000000u;  // flags word
constexpr uint32_t kHandleEntryLocked = 0x80000000u;   // size word
constexpr uint32_t kHandleEntryFreed = 0x40000000u;
constexpr uint32_t kHandleEntrySizeMask = 0x3FFFFFFFu;
constexpr uint32_t kHandleHeapMinSlotsPerChunk = 3;

// Formats a fixed heap over `size` bytes (rounded down to a multiple of 4);
// null when that is 32 or less.
HandleHeap* FormatHandleHeap(void* block, uint32_t size, uint32_t flags);

// Takes over a fixed heap saved at another address. Refuses (null, block
// unchanged) another signature or size and any block whose records
// contradict each other, so a damaged "j8.hot" never hands out memory outside
// the data area or the same bytes twice.
HandleHeap* AttachHandleHeap(void* block, uint32_t size);

// A growable heap with max(slots_per_chunk, 3) slots per chunk; null when
// out of memory.
HandleHeap* CreateGrowableHandleHeap(uint32_t slots_per_chunk);

// New handle of a zeroed block of at least `bytes`; 0 for a count of 0, when
// there is no room, or when the request cannot be represented.
uint32_t HandleHeapAlloc(HandleHeap* heap, uint32_t bytes);

// Unknown, empty and already freed handles are ignored. A locked block can
// be freed.
void HandleHeapFree(HandleHeap* heap, uint32_t handle);

// Address of the handle's data, or null. Fixed kind: refuses a handle that
// is empty, freed or already locked, and marks it locked.
void* HandleHeapLock(HandleHeap* heap, uint32_t handle);
void HandleHeapUnlock(HandleHeap* heap, uint32_t handle);

// Runs compaction steps until `steps` are done (0 counts as 1) or one finds
// nothing to do; returns the steps done. 0 for a growable heap.
uint32_t HandleHeapCollect(HandleHeap* heap, uint32_t steps);
// One compaction step of a fixed heap; 1 when it did something.
int HandleHeapCollectStep(HandleHeap* heap);

// The byte size of a live block (the fixed kind's rounded size); 0 for a
// handle that names none. Callers that read structures out of a block check
// their offsets against it, since the bytes may come from a damaged "j8.hot"
// or from the application itself.
uint32_t HandleHeapBlockSize(const HandleHeap* heap, uint32_t handle);
// No live handle is above this number (the fixed kind's highest handle, the
// growable kind's slot count), so a chain of distinct blocks is never longer:
// a walk that goes further has met a loop.
uint32_t HandleHeapHandleLimit(const HandleHeap* heap);

// Fixed kind: the bytes one more allocation could take (an entry is always
// reserved), 0 when none; growable kind: -1, no limit.
int64_t HandleHeapFreeBytes(const HandleHeap* heap);
// Live handles; 0 for null.
uint32_t HandleHeapCount(const HandleHeap* heap);

// Forgets every allocation; the growable kind returns its memory.
void HandleHeapClear(HandleHeap* heap);
// Clear, and for the growable kind free the control record too (a fixed
// block belongs to its owner).
void HandleHeapRelease(HandleHeap* heap);

}  // namespace velmora
