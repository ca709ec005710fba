#include "foundation/handle_heap.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "foundation/byte_order.h"

namespace velmora {
namespace {

constexpr char kSignatureText[4] = {'J', '8', 'S', 'H'};
constexpr uint32_t kFlagsOffset = 12;  // same word in both kinds of control record

bool IsGrowable(const HandleHeap* heap) {
  return (LoadU32(reinterpret_cast<const uint8_t*>(heap) + kFlagsOffset) & kHandleHeapGrowable) != 0;
}

// ---------------------------------------------------------------------------
// Fixed kind. The block is reached through its control record; every stored
// address is an offset from the block's first byte. Words are read with
// Load/Store so the block may lie at any alignment.

enum ControlWord : uint32_t { kDataBase, kUsed, kCapacity, kFlags, kHighest, kFreedCount };

class FixedHeap {
 public:
  explicit FixedHeap(uint8_t* control) : control_(control) {}

  uint32_t Get(ControlWord word) const { return LoadU32(control_ + 4 * word); }
  void Set(ControlWord word, uint32_t value) { StoreU32(control_ + 4 * word, value); }

  uint8_t* Block() const { return control_ - (uint64_t{Get(kCapacity)} + kHandleHeapHeaderSize); }
  uint32_t UsedEnd() const { return Get(kDataBase) + Get(kUsed); }

  uint32_t SizeWord(uint32_t handle) const { return LoadU32(Entry(handle)); }
  uint32_t Offset(uint32_t handle) const { return LoadU32(Entry(handle) + 4); }
  void SetSizeWord(uint32_t handle, uint32_t word) { StoreU32(Entry(handle), word); }
  void SetOffset(uint32_t handle, uint32_t offset) { StoreU32(Entry(handle) + 4, offset); }
  void SetEntry(uint32_t handle, uint32_t word, uint32_t offset) {
    SetSizeWord(handle, word);
    SetOffset(handle, offset);
  }

 private:
  uint8_t* Entry(uint32_t handle) const { return control_ - uint64_t{kHandleHeapEntrySize} * handle; }
  uint8_t* control_;
};

FixedHeap Fixed(HandleHeap* heap) { return FixedHeap(reinterpret_cast<uint8_t*>(heap)); }
FixedHeap Fixed(const HandleHeap* heap) { return Fixed(const_cast<HandleHeap*>(heap)); }

// A handle that names an entry holding a block (freed or not).
bool InRange(const FixedHeap& heap, uint32_t handle) { return handle != 0 && handle <= heap.Get(kHighest); }

uint32_t FixedAlloc(FixedHeap heap, uint32_t bytes) {
  if (bytes == 0) return 0;
  // 64-bit throughout: a request near 4 GiB must not round or add its way
  // back into a small number.
  const uint64_t size = (uint64_t{bytes} + 3) & ~uint64_t{3};
  if (size > kHandleEntrySizeMask) return 0;
  const uint32_t used = heap.Get(kUsed);
  const uint32_t highest = heap.Get(kHighest);
  if (size + used + uint64_t{kHandleHeapEntrySize} * (uint64_t{highest} + 1) > heap.Get(kCapacity)) return 0;

  uint32_t handle = 0;
  for (uint32_t h = 1; h <= highest && handle == 0; ++h) {
    if (heap.SizeWord(h) == 0) handle = h;
  }
  if (handle == 0) {
    handle = highest + 1;
    heap.Set(kHighest, handle);
  }
  const uint32_t offset = heap.UsedEnd();
  heap.SetEntry(handle, static_cast<uint32_t>(size), offset);
  heap.Set(kUsed, used + static_cast<uint32_t>(size));
  std::memset(heap.Block() + offset, 0, size);
  return handle;
}

void FixedFree(FixedHeap heap, uint32_t handle) {
  if (!InRange(heap, handle)) return;
  const uint32_t word = heap.SizeWord(handle);
  if (word == 0 || (word & kHandleEntryFreed) != 0) return;
  heap.SetSizeWord(handle, word | kHandleEntryFreed);
  heap.Set(kFreedCount, heap.Get(kFreedCount) + 1);
}

void* FixedLock(FixedHeap heap, uint32_t handle) {
  if (!InRange(heap, handle)) return nullptr;
  const uint32_t word = heap.SizeWord(handle);
  if (word == 0 || (word & (kHandleEntryFreed | kHandleEntryLocked)) != 0) return nullptr;
  heap.SetSizeWord(handle, word | kHandleEntryLocked);
  return heap.Block() + heap.Offset(handle);
}

void FixedUnlock(FixedHeap heap, uint32_t handle) {
  if (!InRange(heap, handle)) return;
  const uint32_t word = heap.SizeWord(handle);
  if (word == 0 || (word & kHandleEntryFreed) != 0) return;
  heap.SetSizeWord(handle, word & ~kHandleEntryLocked);
}

// The entries in use ordered by where their data starts, lowest handle first
// at one offset: a block's follower is found without a walk over every
// entry, which would make a collection quadratic in the handle count.
class OwnerIndex {
 public:
  explicit OwnerIndex(const FixedHeap& heap) {
    const uint32_t highest = heap.Get(kHighest);
    for (uint32_t h = 1; h <= highest; ++h) {
      if (heap.SizeWord(h) != 0) owners_.push_back({heap.Offset(h), h});
    }
    std::sort(owners_.begin(), owners_.end());
  }
  // The entry whose data starts at `offset`, or 0.
  uint32_t OwnerOf(uint64_t offset) const {
    if (offset > UINT32_MAX) return 0;
    const auto it = std::lower_bound(owners_.begin(), owners_.end(), Owner{static_cast<uint32_t>(offset), 0});
    return it != owners_.end() && it->offset == offset ? it->handle : 0;
  }

 private:
  struct Owner {
    uint32_t offset;
    uint32_t handle;
    bool operator<(const Owner& o) const { return offset != o.offset ? offset < o.offset : handle < o.handle; }
  };
  std::vector<Owner> owners_;
};

// Acts on the first freed block it can do something with: give it back when
// it is the last one, merge it with a freed follower, or swap it with a
// movable follower so the hole travels towards the end.
bool ReclaimOne(FixedHeap heap) {
  const uint32_t highest = heap.Get(kHighest);
  std::optional<OwnerIndex> owners;  // built once a follower is looked for
  for (uint32_t e = 1; e <= highest; ++e) {
    const uint32_t word = heap.SizeWord(e);
    if ((word & kHandleEntryFreed) == 0) continue;
    const uint32_t size = word & kHandleEntrySizeMask;
    const uint32_t offset = heap.Offset(e);
    const uint64_t end = uint64_t{offset} + size;

    if (end == heap.UsedEnd()) {
      heap.Set(kUsed, heap.Get(kUsed) - size);
      heap.SetEntry(e, 0, 0);
      heap.Set(kFreedCount, heap.Get(kFreedCount) - 1);
      return true;
    }
    if (!owners) owners.emplace(heap);
    const uint32_t f = owners->OwnerOf(end);
    if (f == 0) continue;
    const uint32_t follower = heap.SizeWord(f);
    const uint32_t follower_size = follower & kHandleEntrySizeMask;
    if ((follower & kHandleEntryFreed) != 0) {
      // A merged hole must still fit the size bits, or it would spill into
      // the flags; it then travels on by swaps instead.
      if (uint64_t{size} + follower_size > kHandleEntrySizeMask) continue;
      heap.SetSizeWord(e, (word & ~kHandleEntrySizeMask) | (size + follower_size));
      heap.SetEntry(f, 0, 0);
      heap.Set(kFreedCount, heap.Get(kFreedCount) - 1);
      return true;
    }
    if ((follower & kHandleEntryLocked) != 0) continue;
    uint8_t* block = heap.Block();
    std::memmove(block + offset, block + end, follower_size);
    heap.SetOffset(f, offset);
    heap.SetOffset(e, offset + follower_size);
    return true;
  }
  return false;
}

int FixedCollectStep(FixedHeap heap) {
  const bool reclaimed = heap.Get(kFreedCount) != 0 && ReclaimOne(heap);
  uint32_t highest = heap.Get(kHighest);
  while (highest > 0 && heap.SizeWord(highest) == 0) --highest;
  heap.Set(kHighest, highest);
  return reclaimed ? 1 : 0;
}

// The blocks of a sound heap tile the used part of the data area exactly:
// walking from the data base, each block must start where the last ended, and
// the walk must meet every block.
bool BlocksTileUsedArea(const FixedHeap& heap, uint32_t block_count) {
  const OwnerIndex owners(heap);
  uint64_t position = heap.Get(kDataBase);
  uint32_t visited = 0;
  while (position < heap.UsedEnd()) {
    const uint32_t h = owners.OwnerOf(position);
    if (h == 0) return false;
    position += heap.SizeWord(h) & kHandleEntrySizeMask;
    ++visited;
  }
  return visited == block_count;
}

// Everything AttachHandleHeap relies on before it trusts a saved block.
bool FixedHeapIsSound(const FixedHeap& heap, uint32_t size) {
  const uint32_t capacity = heap.Get(kCapacity);
  const uint32_t used = heap.Get(kUsed);
  const uint32_t highest = heap.Get(kHighest);
  if (heap.Get(kDataBase) != kHandleHeapHeaderSize || capacity != size - 36) return false;
  if ((heap.Get(kFlags) & kHandleHeapGrowable) != 0 || used % 4 != 0) return false;
  if (uint64_t{used} + uint64_t{kHandleHeapEntrySize} * highest > capacity) return false;

  uint32_t blocks = 0;
  uint32_t freed = 0;
  for (uint32_t h = 1; h <= highest; ++h) {
    const uint32_t word = heap.SizeWord(h);
    const uint32_t offset = heap.Offset(h);
    if (word == 0) {
      if (offset != 0) return false;
      continue;
    }
    const uint32_t block_size = word & kHandleEntrySizeMask;
    if (block_size == 0 || block_size % 4 != 0) return false;
    if (offset < kHandleHeapHeaderSize || uint64_t{offset} + block_size > heap.UsedEnd()) return false;
    ++blocks;
    if ((word & kHandleEntryFreed) != 0) ++freed;
  }
  return freed == heap.Get(kFreedCount) && BlocksTileUsedArea(heap, blocks);
}

// ---------------------------------------------------------------------------
// Growable kind: process memory only, never saved. A chunk is N slots
// followed by the link to the next chunk. Each block carries its byte count
// in a hidden prefix, so that callers can bound what they read from a block
// whose contents they do not trust; the slot holds the address behind it.

constexpr size_t kGrowablePrefix = 16;  // keeps the data as aligned as calloc's

void* GrowableBlockData(void* allocation) { return static_cast<uint8_t*>(allocation) + kGrowablePrefix; }
void* GrowableBlockAllocation(void* data) { return static_cast<uint8_t*>(data) - kGrowablePrefix; }
uint32_t GrowableBlockSize(const void* data) {
  return LoadU32(static_cast<const uint8_t*>(data) - kGrowablePrefix);
}
void FreeGrowableBlock(void* data) {
  if (data != nullptr) std::free(GrowableBlockAllocation(data));
}

struct GrowableHeap {
  void** first_chunk;
  uint32_t slots_per_chunk;
  uint32_t flags;  // kHandleHeapGrowable
};
static_assert(offsetof(GrowableHeap, flags) == kFlagsOffset);

GrowableHeap* Growable(HandleHeap* heap) { return reinterpret_cast<GrowableHeap*>(heap); }
const GrowableHeap* Growable(const HandleHeap* heap) { return reinterpret_cast<const GrowableHeap*>(heap); }

void** NextChunk(void** chunk, uint32_t n) { return static_cast<void**>(chunk[n]); }

void** GrowableSlot(GrowableHeap* heap, uint32_t handle) {
  if (handle == 0) return nullptr;
  const uint32_t n = heap->slots_per_chunk;
  void** chunk = heap->first_chunk;
  for (uint32_t k = (handle - 1) / n; chunk != nullptr && k > 0; --k) chunk = NextChunk(chunk, n);
  return chunk != nullptr ? &chunk[(handle - 1) % n] : nullptr;
}

uint32_t GrowableAlloc(GrowableHeap* heap, uint32_t bytes) {
  if (bytes == 0) return 0;
  const uint32_t n = heap->slots_per_chunk;
  uint64_t first_of_chunk = 1;
  void** last = nullptr;
  void** slot = nullptr;
  for (void** chunk = heap->first_chunk; chunk != nullptr && slot == nullptr; chunk = NextChunk(chunk, n)) {
    for (uint32_t i = 0; i < n; ++i) {
      if (chunk[i] == nullptr) {
        slot = &chunk[i];
        break;
      }
    }
    if (slot == nullptr) first_of_chunk += n;
    last = chunk;
  }
  const uint64_t handle = slot != nullptr ? first_of_chunk + static_cast<uint64_t>(slot - last) : first_of_chunk;
  if (handle > UINT32_MAX) return 0;

  void* allocation = std::calloc(1, size_t{bytes} + kGrowablePrefix);
  if (allocation == nullptr) return 0;
  StoreU32(static_cast<uint8_t*>(allocation), bytes);
  void* data = GrowableBlockData(allocation);
  if (slot == nullptr) {
    auto** chunk = static_cast<void**>(std::calloc(size_t{n} + 1, sizeof(void*)));
    if (chunk == nullptr) {
      std::free(allocation);
      return 0;
    }
    if (last != nullptr) {
      last[n] = chunk;
    } else {
      heap->first_chunk = chunk;
    }
    slot = &chunk[0];
  }
  *slot = data;
  return static_cast<uint32_t>(handle);
}

uint32_t GrowableCount(const GrowableHeap* heap) {
  const uint32_t n = heap->slots_per_chunk;
  uint32_t count = 0;
  for (void** chunk = heap->first_chunk; chunk != nullptr; chunk = NextChunk(chunk, n)) {
    count += static_cast<uint32_t>(std::count_if(chunk, chunk + n, [](void* p) { return p != nullptr; }));
  }
  return count;
}

void GrowableClear(GrowableHeap* heap) {
  const uint32_t n = heap->slots_per_chunk;
  void** chunk = heap->first_chunk;
  while (chunk != nullptr) {
    void** next = NextChunk(chunk, n);
    for (uint32_t i = 0; i < n; ++i) FreeGrowableBlock(chunk[i]);
    std::free(chunk);
    chunk = next;
  }
  heap->first_chunk = nullptr;
}

}  // namespace

HandleHeap* FormatHandleHeap(void* block, uint32_t size, uint32_t flags) {
  size &= ~3u;
  if (block == nullptr || size <= 32) return nullptr;
  auto* bytes = static_cast<uint8_t*>(block);
  std::memset(bytes, 0, size);
  std::memcpy(bytes, kSignatureText, sizeof kSignatureText);
  StoreU32(bytes + 4, size);
  StoreU32(bytes + 8, 0);  // the block's offset from itself

  uint8_t* control = bytes + size - kHandleHeapControlSize;
  FixedHeap heap(control);
  heap.Set(kDataBase, kHandleHeapHeaderSize);
  heap.Set(kUsed, 0);
  heap.Set(kCapacity, size - 36);
  heap.Set(kFlags, flags & ~kHandleHeapGrowable);
  heap.Set(kHighest, 0);
  heap.Set(kFreedCount, 0);
  return reinterpret_cast<HandleHeap*>(control);
}

HandleHeap* AttachHandleHeap(void* block, uint32_t size) {
  // Rounded as when it was formatted, so the same byte count attaches again.
  size &= ~3u;
  if (block == nullptr || size <= 32) return nullptr;
  auto* bytes = static_cast<uint8_t*>(block);
  if (std::memcmp(bytes, kSignatureText, sizeof kSignatureText) != 0) return nullptr;
  if (LoadU32(bytes + 4) != size || LoadU32(bytes + 8) != 0) return nullptr;
  uint8_t* control = bytes + size - kHandleHeapControlSize;
  if (!FixedHeapIsSound(FixedHeap(control), size)) return nullptr;
  // Offsets from the block's own start need no rebasing.
  return reinterpret_cast<HandleHeap*>(control);
}

HandleHeap* CreateGrowableHandleHeap(uint32_t slots_per_chunk) {
  auto* heap = static_cast<GrowableHeap*>(std::calloc(1, sizeof(GrowableHeap)));
  if (heap == nullptr) return nullptr;
  heap->slots_per_chunk = std::max(slots_per_chunk, kHandleHeapMinSlotsPerChunk);
  heap->flags = kHandleHeapGrowable;
  return reinterpret_cast<HandleHeap*>(heap);
}

uint32_t HandleHeapAlloc(HandleHeap* heap, uint32_t bytes) {
  if (heap == nullptr) return 0;
  return IsGrowable(heap) ? GrowableAlloc(Growable(heap), bytes) : FixedAlloc(Fixed(heap), bytes);
}

void HandleHeapFree(HandleHeap* heap, uint32_t handle) {
  if (heap == nullptr) return;
  if (!IsGrowable(heap)) return FixedFree(Fixed(heap), handle);
  if (void** slot = GrowableSlot(Growable(heap), handle)) {
    FreeGrowableBlock(*slot);
    *slot = nullptr;
  }
}

void* HandleHeapLock(HandleHeap* heap, uint32_t handle) {
  if (heap == nullptr) return nullptr;
  if (!IsGrowable(heap)) return FixedLock(Fixed(heap), handle);
  void** slot = GrowableSlot(Growable(heap), handle);
  return slot != nullptr ? *slot : nullptr;
}

void HandleHeapUnlock(HandleHeap* heap, uint32_t handle) {
  if (heap != nullptr && !IsGrowable(heap)) FixedUnlock(Fixed(heap), handle);
}

uint32_t HandleHeapCollect(HandleHeap* heap, uint32_t steps) {
  if (heap == nullptr || IsGrowable(heap)) return 0;
  const uint32_t limit = std::max(steps, 1u);
  uint32_t done = 0;
  while (done < limit && FixedCollectStep(Fixed(heap)) != 0) ++done;
  return done;
}

int HandleHeapCollectStep(HandleHeap* heap) {
  if (heap == nullptr || IsGrowable(heap)) return 0;
  return FixedCollectStep(Fixed(heap));
}

uint32_t HandleHeapBlockSize(const HandleHeap* heap, uint32_t handle) {
  if (heap == nullptr) return 0;
  if (IsGrowable(heap)) {
    void** slot = GrowableSlot(const_cast<GrowableHeap*>(Growable(heap)), handle);
    return slot != nullptr && *slot != nullptr ? GrowableBlockSize(*slot) : 0;
  }
  const FixedHeap fixed = Fixed(heap);
  if (!InRange(fixed, handle)) return 0;
  const uint32_t word = fixed.SizeWord(handle);
  return (word & kHandleEntryFreed) != 0 ? 0 : word & kHandleEntrySizeMask;
}

uint32_t HandleHeapHandleLimit(const HandleHeap* heap) {
  if (heap == nullptr) return 0;
  if (!IsGrowable(heap)) return Fixed(heap).Get(kHighest);
  const GrowableHeap* growable = Growable(heap);
  uint64_t limit = 0;
  for (void** chunk = growable->first_chunk; chunk != nullptr; chunk = NextChunk(chunk, growable->slots_per_chunk)) {
    limit += growable->slots_per_chunk;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX));
}

int64_t HandleHeapFreeBytes(const HandleHeap* heap) {
  if (heap == nullptr) return 0;
  if (IsGrowable(heap)) return -1;
  const FixedHeap fixed = Fixed(heap);
  const int64_t free_bytes = int64_t{fixed.Get(kCapacity)} -
                             (int64_t{fixed.Get(kUsed)} + int64_t{kHandleHeapEntrySize} * fixed.Get(kHighest) +
                              kHandleHeapEntrySize);
  return std::max<int64_t>(free_bytes, 0);
}

uint32_t HandleHeapCount(const HandleHeap* heap) {
  if (heap == nullptr) return 0;
  if (IsGrowable(heap)) return GrowableCount(Growable(heap));
  const FixedHeap fixed = Fixed(heap);
  uint32_t count = 0;
  for (uint32_t h = 1; h <= fixed.Get(kHighest); ++h) {
    if (fixed.Offset(h) != 0 && (fixed.SizeWord(h) & kHandleEntryFreed) == 0) ++count;
  }
  return count;
}

void HandleHeapClear(HandleHeap* heap) {
  if (heap == nullptr) return;
  if (IsGrowable(heap)) return GrowableClear(Growable(heap));
  FixedHeap fixed = Fixed(heap);
  fixed.Set(kUsed, 0);
  fixed.Set(kHighest, 0);
  fixed.Set(kFreedCount, 0);
}

void HandleHeapRelease(HandleHeap* heap) {
  if (heap == nullptr) return;
  HandleHeapClear(heap);
  if (IsGrowable(heap)) std::free(heap);
}

}  // namespace velmora
