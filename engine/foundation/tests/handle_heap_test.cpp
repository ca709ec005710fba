/*
 * Checks a heap that hands out numbered handles instead of addresses, in two kinds: a fixed one
 * laid out inside a caller's block, and a growable one made of chunks. In the fixed kind data
 * grows up from a 12-byte header while 8-byte entries grow down from a 24-byte control record at
 * the end. Freeing there merely marks an entry; collecting later moves unlocked blocks down and
 * gives the space back. Stored positions are relative to the block, so a saved image can be
 * attached at another address, and the damage tests check that an inconsistent image is refused.
 */
#include "foundation/handle_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/byte_order.h"

namespace velmora {
namespace {

// Control record words, as saved in "j8.hot".
enum { kDataBase, kUsed, kCapacity, kFlags, kHighest, kFreed };

// The heap pointer of the fixed kind is the address of its control record, so a word is found at
// four times its index. This reads the stored bytes directly instead of asking the heap.
uint32_t Word(const HandleHeap* heap, int word) {
  return LoadU32(reinterpret_cast<const uint8_t*>(heap) + 4 * word);
}

// Fills a handle's block with a pattern that tells blocks apart.
void Fill(HandleHeap* heap, uint32_t handle, uint32_t bytes) {
  // Locking gives the address and fails if the block is already locked, so the caller must not
  // hold a lock on this handle. It is unlocked again at the end so that compaction may move it.
  auto* data = static_cast<uint8_t*>(HandleHeapLock(heap, handle));
  ASSERT_NE(data, nullptr) << handle;
  // Handle 1 starts at 0x10, handle 2 at 0x20 and handle 3 at 0x30. With blocks of at most 16
  // bytes the ranges do not overlap, so data of a neighbour is recognised.
  for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(handle * 16 + i);
  HandleHeapUnlock(heap, handle);
}

bool HoldsPattern(HandleHeap* heap, uint32_t handle, uint32_t bytes) {
  auto* data = static_cast<uint8_t*>(HandleHeapLock(heap, handle));
  // A freed, unknown or still locked handle counts as not holding the pattern, so callers release
  // their locks before asking.
  if (data == nullptr) return false;
  bool same = true;
  for (uint32_t i = 0; i < bytes; ++i) same = same && data[i] == static_cast<uint8_t>(handle * 16 + i);
  HandleHeapUnlock(heap, handle);
  return same;
}

TEST(HandleHeapFormat, SizesAndSavedLayout) {
  alignas(8) uint8_t block[104];
  const struct {
    uint32_t size;
    bool made;
    uint32_t capacity;
    // Capacity is the size rounded down to 4, less 12 for the header and 24 for the control
    // record: 103 becomes 100 and leaves 64. Free bytes also set aside the 8-byte entry of the
    // next handle, 64 - 8 = 56, and stop at 0 when nothing is left.
    int64_t free_bytes;
  } cases[] = {{0, false, 0, 0},    {32, false, 0, 0},   {35, false, 0, 0},
               {36, true, 0, 0},    {100, true, 64, 56}, {103, true, 64, 56}};
  for (const auto& c : cases) {
    // Filling with a nonzero byte first shows that formatting writes the zero words itself and
    // does not rely on cleared memory.
    std::memset(block, 0xAB, sizeof block);
    HandleHeap* heap = FormatHandleHeap(block, c.size, 0x80000005u);
    ASSERT_EQ(heap != nullptr, c.made) << c.size;
    if (heap == nullptr) continue;
    const uint32_t size = c.size & ~3u;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(heap), block + size - 24) << c.size;
    EXPECT_EQ(std::memcmp(block, "J8SH", 4), 0);
    EXPECT_EQ(LoadU32(block + 4), size);
    EXPECT_EQ(LoadU32(block + 8), 0u) << "offsets are block-relative";
    EXPECT_EQ(Word(heap, kDataBase), 12u);
    EXPECT_EQ(Word(heap, kUsed), 0u);
    EXPECT_EQ(Word(heap, kCapacity), c.capacity);
    EXPECT_EQ(Word(heap, kFlags), 5u) << "kind bit cleared, other flags kept";
    EXPECT_EQ(Word(heap, kHighest), 0u);
    EXPECT_EQ(Word(heap, kFreed), 0u);
    EXPECT_EQ(HandleHeapFreeBytes(heap), c.free_bytes) << c.size;
  }
  EXPECT_EQ(FormatHandleHeap(nullptr, 100, 0), nullptr);
}

TEST(HandleHeapFixed, AllocationReservesRoomForOneMoreEntry) {
  // 1036 = 12 header + 1000 data and entries + 24 control record.
  std::vector<uint8_t> block(1036);
  HandleHeap* heap = FormatHandleHeap(block.data(), 1036, 0);
  ASSERT_NE(heap, nullptr);
  ASSERT_EQ(Word(heap, kCapacity), 1000u);

  EXPECT_EQ(HandleHeapAlloc(heap, 0), 0u);
  EXPECT_EQ(HandleHeapAlloc(heap, 3), 1u);
  // 985 is rounded up to 988. With the 4 bytes in use and two entries of 8 that makes 1008, which
  // is 8 too many; the refused request must also leave handle 2 unused for the next call.
  EXPECT_EQ(HandleHeapAlloc(heap, 985), 0u) << "4 + 988 + 16 > 1000";
  EXPECT_EQ(HandleHeapAlloc(heap, 980), 2u) << "4 + 980 + 16 = 1000";
  EXPECT_EQ(HandleHeapFreeBytes(heap), 0);

  auto* first = static_cast<uint8_t*>(HandleHeapLock(heap, 1));
  auto* second = static_cast<uint8_t*>(HandleHeapLock(heap, 2));
  EXPECT_EQ(second - first, 4) << "3 bytes take a 4-byte block";
  EXPECT_EQ(first, block.data() + 12);
  EXPECT_EQ(HandleHeapCount(heap), 2u);
}

TEST(HandleHeapFixed, RequestsNearFourGigabytesAreRefusedNotWrapped) {
  std::vector<uint8_t> block(1036);
  HandleHeap* heap = FormatHandleHeap(block.data(), 1036, 0);
  ASSERT_EQ(HandleHeapAlloc(heap, 16), 1u);
  // Rounding 0xFFFFFFFD up to a multiple of 4 wraps to 0 in 32 bits. 0xFFFFFFF0 survives rounding
  // but wraps when the 16 bytes in use are added, and 0xFFFFFFE8 wraps once the two entries are
  // added as well.
  for (uint32_t bytes : {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFF0u, 0xFFFFFFE8u, 0x40000000u}) {
    EXPECT_EQ(HandleHeapAlloc(heap, bytes), 0u) << std::hex << bytes;
  }
  // A refused request must change neither the bytes in use nor the highest handle.
  EXPECT_EQ(Word(heap, kUsed), 16u);
  EXPECT_EQ(Word(heap, kHighest), 1u);
}

TEST(HandleHeapFixed, LockFreeAndUnlockRules) {
  std::vector<uint8_t> block(200);
  HandleHeap* heap = FormatHandleHeap(block.data(), 200, 0);
  ASSERT_EQ(HandleHeapAlloc(heap, 8), 1u);
  ASSERT_EQ(HandleHeapAlloc(heap, 8), 2u);

  EXPECT_NE(HandleHeapLock(heap, 1), nullptr);
  EXPECT_EQ(HandleHeapLock(heap, 1), nullptr) << "already locked";
  HandleHeapUnlock(heap, 1);
  EXPECT_NE(HandleHeapLock(heap, 1), nullptr);
  // Zero is no handle, 3 is one past the highest, and 0xFFFFFFFF would run far outside the block
  // if used to compute an entry address. Free and unlock must ignore them, which the unchanged
  // count confirms.
  for (uint32_t bad : {0u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(HandleHeapLock(heap, bad), nullptr) << bad;
    HandleHeapFree(heap, bad);
    HandleHeapUnlock(heap, bad);
  }
  EXPECT_EQ(HandleHeapCount(heap), 2u);

  HandleHeapFree(heap, 1);  // locked blocks can be freed
  HandleHeapFree(heap, 1);
  // The freed count has to match the entries marked freed, because attaching a saved heap compares
  // the two; counting a handle twice would break that.
  EXPECT_EQ(Word(heap, kFreed), 1u) << "a second free is ignored";
  EXPECT_EQ(HandleHeapLock(heap, 1), nullptr);
  EXPECT_EQ(HandleHeapCount(heap), 1u);
}

// P (1), Q (2) and R (3) in a row; some freed, some held locked while compacting.
struct CompactionCase {
  const char* name;
  // Handles are freed before others are locked, so a handle belongs in one list at most: locking a
  // freed one fails.
  std::vector<uint32_t> freed;
  std::vector<uint32_t> locked;
  uint32_t steps;  // what HandleHeapCollect(32) reports
  uint32_t used_after;
  uint32_t highest_after;
  uint32_t freed_after;
};

void PrintTo(const CompactionCase& c, std::ostream* os) { *os << c.name; }

class HandleHeapCompaction : public testing::TestWithParam<CompactionCase> {};

// Indexed by handle, with slot 0 unused. The blocks therefore start at offsets 12, 20 and 32, and
// 8 + 12 + 16 = 36 bytes are in use.
constexpr uint32_t kSizes[4] = {0, 8, 12, 16};

TEST_P(HandleHeapCompaction, CarriesHolesToTheEndAndKeepsData) {
  const CompactionCase& c = GetParam();
  std::vector<uint8_t> block(300);
  HandleHeap* heap = FormatHandleHeap(block.data(), 300, 0);
  for (uint32_t h = 1; h <= 3; ++h) {
    ASSERT_EQ(HandleHeapAlloc(heap, kSizes[h]), h);
    Fill(heap, h, kSizes[h]);
  }
  for (uint32_t h : c.freed) HandleHeapFree(heap, h);
  for (uint32_t h : c.locked) ASSERT_NE(HandleHeapLock(heap, h), nullptr);

  EXPECT_EQ(HandleHeapCollect(heap, 32), c.steps);
  // The limit of 32 steps is far above what three blocks need, so stopping must mean the work is
  // done or blocked by a lock, not that the count ran out.
  EXPECT_EQ(HandleHeapCollectStep(heap), 0) << "nothing left to do";
  EXPECT_EQ(Word(heap, kUsed), c.used_after);
  EXPECT_EQ(Word(heap, kHighest), c.highest_after);
  EXPECT_EQ(Word(heap, kFreed), c.freed_after);

  // Locks must go first, since HoldsPattern takes its own lock and would fail on a block still
  // held.
  for (uint32_t h : c.locked) HandleHeapUnlock(heap, h);
  for (uint32_t h = 1; h <= 3; ++h) {
    const bool live = std::find(c.freed.begin(), c.freed.end(), h) == c.freed.end();
    if (live) {
      EXPECT_TRUE(HoldsPattern(heap, h, kSizes[h])) << "handle " << h;
    }
  }
  // Every hole went back: the next block starts right behind the live ones.
  const uint32_t next = HandleHeapAlloc(heap, 4);
  ASSERT_NE(next, 0u);
  // With a locked block in the way the bytes in use stay at 36 and the new block goes behind the
  // hole. In FreeFirst they drop to 28, so it starts at offset 40.
  EXPECT_EQ(static_cast<uint8_t*>(HandleHeapLock(heap, next)), block.data() + 12 + c.used_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleHeapCompaction,
    testing::Values(
        // Q moves down, then R, then the hole is given back; handle 1 stays as the highest is 3.
        CompactionCase{"FreeFirst", {1}, {}, 3, 28, 3, 0},
        CompactionCase{"FreeMiddle", {2}, {}, 2, 24, 3, 0},
        // Merging P and Q first saves a step over moving R past each of them.
        CompactionCase{"FreeTwoAdjacent", {1, 2}, {}, 3, 16, 3, 0},
        CompactionCase{"FreeHighest", {3}, {}, 1, 20, 2, 0},
        CompactionCase{"FreeAll", {1, 2, 3}, {}, 3, 0, 0, 0},
        // A locked follower is never moved: the hole in front of it stays.
        CompactionCase{"FollowerLocked", {1}, {2}, 0, 36, 3, 1},
        CompactionCase{"LastLocked", {1}, {3}, 1, 36, 3, 1}),
    [](const testing::TestParamInfo<CompactionCase>& info) { return std::string(info.param.name); });

TEST(HandleHeapFixed, UnlockingLetsCompactionGoOn) {
  std::vector<uint8_t> block(300);
  HandleHeap* heap = FormatHandleHeap(block.data(), 300, 0);
  for (uint32_t h = 1; h <= 3; ++h) ASSERT_EQ(HandleHeapAlloc(heap, kSizes[h]), h);
  HandleHeapFree(heap, 1);
  ASSERT_NE(HandleHeapLock(heap, 2), nullptr);
  // The freed block lies directly before the locked one, so there is no step to take. After the
  // unlock, one step moves block 2 down and two more move block 3 and give back the hole, the same
  // three steps as in FreeFirst.
  EXPECT_EQ(HandleHeapCollect(heap, 0), 0u);
  HandleHeapUnlock(heap, 2);
  EXPECT_EQ(HandleHeapCollect(heap, 0), 1u) << "a count of 0 means one step";
  EXPECT_EQ(HandleHeapCollect(heap, 32), 2u);
}

TEST(HandleHeapFixed, HandleNumbersAreReusedLowestFirst) {
  std::vector<uint8_t> block(300);
  HandleHeap* heap = FormatHandleHeap(block.data(), 300, 0);
  for (uint32_t h = 1; h <= 3; ++h) ASSERT_EQ(HandleHeapAlloc(heap, 4), h);
  HandleHeapFree(heap, 3);
  HandleHeapFree(heap, 1);
  // Entries 1 and 3 are marked freed but still own their bytes until compaction, so the next
  // allocation has to open entry 4.
  EXPECT_EQ(HandleHeapAlloc(heap, 4), 4u) << "freed entries are not empty until reclaimed";
  HandleHeapCollect(heap, 32);
  // Handle 4 is live and keeps the highest number at 4. Entries 1 and 3 are now empty below it and
  // are filled from the bottom.
  EXPECT_EQ(HandleHeapAlloc(heap, 4), 1u);
  EXPECT_EQ(HandleHeapAlloc(heap, 4), 3u);
  HandleHeapClear(heap);
  EXPECT_EQ(HandleHeapCount(heap), 0u);
  EXPECT_EQ(HandleHeapAlloc(heap, 4), 1u);
  HandleHeapRelease(heap);  // the block stays its owner's
  EXPECT_EQ(HandleHeapCount(heap), 0u);
}

// A heap in the state a running application leaves it in: a freed block not
// yet reclaimed and a locked one.
constexpr uint32_t kSavedSize = 0x400;

// Returns just the bytes; the heap pointer is dropped because it can be found again from block and
// size. Handle 1 is live and unlocked, 2 is freed and 3 is locked, so an attach has each of these
// states to check.
std::vector<uint8_t> SavedHeap() {
  std::vector<uint8_t> block(kSavedSize);
  HandleHeap* heap = FormatHandleHeap(block.data(), kSavedSize, 0);
  for (uint32_t h = 1; h <= 3; ++h) {
    HandleHeapAlloc(heap, kSizes[h]);
    Fill(heap, h, kSizes[h]);
  }
  HandleHeapFree(heap, 2);
  HandleHeapLock(heap, 3);
  return block;
}

TEST(HandleHeapAttach, ReloadedHigherMovesOnlyTheLockedAddresses) {
  std::vector<uint8_t> memory(0x1000 + kSavedSize);
  const std::vector<uint8_t> saved = SavedHeap();
  std::memcpy(memory.data(), saved.data(), kSavedSize);
  // The lock is taken in the copy inside memory and not in the saved bytes, so the second copy
  // still starts with handle 1 unlocked.
  auto* before = static_cast<uint8_t*>(HandleHeapLock(AttachHandleHeap(memory.data(), kSavedSize), 1));
  ASSERT_NE(before, nullptr);

  std::memcpy(memory.data() + 0x1000, saved.data(), kSavedSize);
  HandleHeap* heap = AttachHandleHeap(memory.data() + 0x1000, kSavedSize);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(std::memcmp(memory.data() + 0x1000, saved.data(), kSavedSize), 0) << "stored words unchanged";
  // Same offset in a block placed 0x1000 higher, so the address differs by exactly that distance.
  EXPECT_EQ(static_cast<uint8_t*>(HandleHeapLock(heap, 1)), before + 0x1000);
  HandleHeapUnlock(heap, 1);
  EXPECT_TRUE(HoldsPattern(heap, 1, kSizes[1]));

  EXPECT_EQ(HandleHeapLock(heap, 3), nullptr) << "lock bit kept";
  HandleHeapUnlock(heap, 3);
  EXPECT_TRUE(HoldsPattern(heap, 3, kSizes[3]));
  EXPECT_EQ(HandleHeapCount(heap), 2u) << "freed bit kept";
  // Block 3 moves over the hole of block 2, then the hole is given back. The data must survive the
  // move after a reload as it does in a heap that was never saved.
  EXPECT_EQ(HandleHeapCollect(heap, 32), 2u);
  EXPECT_TRUE(HoldsPattern(heap, 3, kSizes[3]));
}

TEST(HandleHeapAttach, SameOddByteCountAsTheFormat) {
  std::vector<uint8_t> block(1037);
  // Both calls round 1037 down to 1036. If attaching compared the stored size with the unrounded
  // count, a heap would be refused with the very size it was formatted with.
  ASSERT_NE(FormatHandleHeap(block.data(), 1037, 0), nullptr);
  EXPECT_NE(AttachHandleHeap(block.data(), 1037), nullptr);
}

// One damage each; the attach must refuse and leave the block as it was.
struct Damage {
  const char* name;
  std::function<void(uint8_t* block, uint8_t* control)> apply;
};

// googletest prints a parameter through this function; without it a failing case would show the
// raw bytes of the structure.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Entries lie below the control record, with handle 1 nearest to it. The first word holds size and
// flag bits, the second the block's offset, which is why the cases below write at + 0 or + 4.
uint8_t* EntryOf(uint8_t* control, uint32_t handle) { return control - 8 * handle; }

class HandleHeapDamage : public testing::TestWithParam<Damage> {};

TEST_P(HandleHeapDamage, IsRefused) {
  std::vector<uint8_t> block = SavedHeap();
  uint8_t* control = block.data() + kSavedSize - 24;
  GetParam().apply(block.data(), control);
  const std::vector<uint8_t> damaged = block;
  EXPECT_EQ(AttachHandleHeap(block.data(), kSavedSize), nullptr);
  // A refused image must stay byte for byte the same, so checking may not repair or mark anything
  // on the way.
  EXPECT_EQ(block, damaged);
}

void Set(uint8_t* p, uint32_t v) { StoreU32(p, v); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleHeapDamage,
    testing::Values(
        Damage{"Signature", [](uint8_t* b, uint8_t*) { b[3] = 'X'; }},
        Damage{"StoredSize", [](uint8_t* b, uint8_t*) { Set(b + 4, kSavedSize - 4); }},
        Damage{"Base", [](uint8_t* b, uint8_t*) { Set(b + 8, 0x1000); }},
        Damage{"DataBase", [](uint8_t*, uint8_t* c) { Set(c + 0, 16); }},
        Damage{"UsedBeyondCapacity", [](uint8_t*, uint8_t* c) { Set(c + 4, kSavedSize); }},
        Damage{"UsedUnaligned", [](uint8_t*, uint8_t* c) { Set(c + 4, 38); }},
        Damage{"Capacity", [](uint8_t*, uint8_t* c) { Set(c + 8, kSavedSize - 40); }},
        Damage{"GrowableKind", [](uint8_t*, uint8_t* c) { Set(c + 12, 0x80000000u); }},
        Damage{"EntriesIntoData", [](uint8_t*, uint8_t* c) { Set(c + 16, (kSavedSize - 36) / 8); }},
        Damage{"FreedCount", [](uint8_t*, uint8_t* c) { Set(c + 20, 0); }},
        Damage{"BlockBeyondUsed", [](uint8_t*, uint8_t* c) { Set(EntryOf(c, 3) + 4, 12 + 36); }},
        Damage{"BlockInHeader", [](uint8_t*, uint8_t* c) { Set(EntryOf(c, 1) + 4, 4); }},
        Damage{"BlockUnaligned", [](uint8_t*, uint8_t* c) { Set(EntryOf(c, 1) + 4, 14); }},
        Damage{"TwoOwnersOneBlock", [](uint8_t*, uint8_t* c) { Set(EntryOf(c, 2) + 4, 12); }},
        Damage{"Gap", [](uint8_t*, uint8_t* c) { Set(EntryOf(c, 3), 8 | kHandleEntryLocked); }},
        Damage{"SizeZeroButFlagged", [](uint8_t*, uint8_t* c) { Set(EntryOf(c, 1), kHandleEntryLocked); }},
        Damage{"LiveWithoutAddress", [](uint8_t*, uint8_t* c) { Set(EntryOf(c, 1) + 4, 0); }},
        // Would count as a live handle although it holds nothing.
        Damage{"EmptyWithAddress", [](uint8_t*, uint8_t* c) {
                 Set(c + 16, 4);
                 Set(EntryOf(c, 4) + 4, 12);
               }}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(HandleHeapAttach, RefusesAnotherSize) {
  std::vector<uint8_t> block = SavedHeap();
  // The size given by the caller has to agree with the stored one; a larger one would also make
  // the check read past the end of the vector if it went ahead.
  EXPECT_EQ(AttachHandleHeap(block.data(), kSavedSize + 8), nullptr);
  EXPECT_EQ(AttachHandleHeap(block.data(), kSavedSize - 8), nullptr);
  EXPECT_EQ(AttachHandleHeap(nullptr, kSavedSize), nullptr);
}

TEST(HandleHeapGrowable, ChainsChunksAndReusesSlots) {
  HandleHeap* heap = CreateGrowableHandleHeap(2);  // asks for 3 slots per chunk
  ASSERT_NE(heap, nullptr);
  // With three slots in a chunk the fourth allocation needs a second chunk, and handle numbers
  // simply run on across the two.
  for (uint32_t h = 1; h <= 4; ++h) EXPECT_EQ(HandleHeapAlloc(heap, 10 * h), h);
  EXPECT_EQ(HandleHeapAlloc(heap, 0), 0u);

  auto* fourth = static_cast<uint8_t*>(HandleHeapLock(heap, 4));
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(std::count(fourth, fourth + 40, 0), 40) << "zeroed";
  std::memset(fourth, 0x5A, 40);  // the sanitizer checks the size

  HandleHeapFree(heap, 2);
  EXPECT_EQ(HandleHeapLock(heap, 2), nullptr);
  EXPECT_EQ(HandleHeapCount(heap), 3u);
  // Unlike the fixed kind, a freed slot can be taken again at once without collecting.
  EXPECT_EQ(HandleHeapAlloc(heap, 5), 2u);
  // Two chunks of three slots end at handle 6, so 7 is the first number outside them.
  for (uint32_t bad : {0u, 7u, 100u}) {
    EXPECT_EQ(HandleHeapLock(heap, bad), nullptr) << bad;
    HandleHeapFree(heap, bad);
  }
  EXPECT_EQ(HandleHeapCount(heap), 4u);
  // No fixed capacity exists here, so the answer is -1, and the collecting calls report no steps.
  EXPECT_EQ(HandleHeapFreeBytes(heap), -1);
  EXPECT_EQ(HandleHeapCollect(heap, 32), 0u);
  EXPECT_EQ(HandleHeapCollectStep(heap), 0);

  HandleHeapClear(heap);
  EXPECT_EQ(HandleHeapCount(heap), 0u);
  EXPECT_EQ(HandleHeapLock(heap, 1), nullptr);
  EXPECT_EQ(HandleHeapAlloc(heap, 1), 1u);
  HandleHeapRelease(heap);  // the leak checker sees anything left behind
}

// Both kinds tell the size of a live block and bound the handles in use, so
// that readers of untrusted block contents can check offsets and stop loops.
TEST(HandleHeap, BlockSizesAndHandleLimit) {
  alignas(8) uint8_t block[256];
  HandleHeap* fixed = FormatHandleHeap(block, sizeof block, 0);
  HandleHeap* growable = CreateGrowableHandleHeap(3);
  ASSERT_NE(growable, nullptr);
  for (HandleHeap* heap : {fixed, growable}) {
    const bool is_fixed = heap == fixed;
    EXPECT_EQ(HandleHeapHandleLimit(heap), 0u);
    EXPECT_EQ(HandleHeapAlloc(heap, 5), 1u);
    EXPECT_EQ(HandleHeapAlloc(heap, 16), 2u);
    // The fixed kind knows just the size rounded up to 4, so 5 bytes report 8; the growable kind
    // keeps the requested 5.
    EXPECT_EQ(HandleHeapBlockSize(heap, 1), is_fixed ? 8u : 5u);
    EXPECT_EQ(HandleHeapBlockSize(heap, 2), 16u);
    // The limit bounds handle numbers and does not count live blocks: the fixed kind gives the
    // highest entry, the growable kind all slots of its chunks, used or not.
    EXPECT_EQ(HandleHeapHandleLimit(heap), is_fixed ? 2u : 3u);
    HandleHeapFree(heap, 1);
    for (uint32_t none : {0u, 1u, 3u, 99u}) EXPECT_EQ(HandleHeapBlockSize(heap, none), 0u) << none;
    // Both heaps now hold four live blocks. The fixed one opened entries 3, 4 and 5; the growable
    // one refilled slot 1, took 3, and needed a new chunk for 4.
    for (int i = 0; i < 3; ++i) HandleHeapAlloc(heap, 4);
    // The fixed kind reuses a freed entry only after compaction.
    EXPECT_EQ(HandleHeapHandleLimit(heap), is_fixed ? 5u : 6u) << "a second chunk of three slots";
  }
  EXPECT_EQ(HandleHeapBlockSize(nullptr, 1), 0u);
  EXPECT_EQ(HandleHeapHandleLimit(nullptr), 0u);
  // The fixed heap lives in the local array, so the growable one alone has memory to give back.
  HandleHeapRelease(growable);
}

TEST(HandleHeap, NullHeapIsHarmless) {
  EXPECT_EQ(HandleHeapAlloc(nullptr, 4), 0u);
  EXPECT_EQ(HandleHeapLock(nullptr, 1), nullptr);
  EXPECT_EQ(HandleHeapCount(nullptr), 0u);
  EXPECT_EQ(HandleHeapCollect(nullptr, 1), 0u);
  HandleHeapFree(nullptr, 1);
  HandleHeapUnlock(nullptr, 1);
  HandleHeapRelease(nullptr);
}

}  // namespace
}  // namespace velmora
