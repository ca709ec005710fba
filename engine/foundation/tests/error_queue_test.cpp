/*
 * Checks three lists of 16 entries that drop new arrivals when full: engine errors and unresolved
 * names, both kept in a block, and system errors, kept for the whole process. Errors leave their
 * lists oldest first, while names are read by index and stay. The block's status record carries
 * the counts and flags for its two lists, and the tests read it, and sometimes overwrite it,
 * through a pointer the fixture takes once the block's addresses are assigned.
 */
#include "foundation/error_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace velmora {
namespace {

// A block with the status record, the error queue and the name list, sized
// the way a build sizes them.
class ErrorQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    VmdbTable dir[kVmdbTableCount]{};
    dir[kTableStatus] = {0, 0, sizeof(VmdbStatus), 0, 0, 1};
    // 128 bytes are room for 16 errors of 8 bytes: two for the code, two for the argument and four
    // for the position.
    dir[kTableErrorQueue] = {0, 128, 1, 0, 0, 0};
    dir[kTableUnresolvedNames] = {0, 0, 16, 0, 0, 16};
    const uint32_t size = ComputeVmdbSize(dir);
    vmdb_ = AllocateVmdb(size);
    ASSERT_NE(vmdb_, nullptr);
    std::memcpy(vmdb_->tables, dir, sizeof dir);
    ASSERT_TRUE(AssignVmdbAddresses(vmdb_, size));
    // Points into the block, so it is valid until TearDown frees the block.
    status_ = GetVmdbStatus(vmdb_);
  }
  // Runs even when SetUp stopped at a failed allocation; vmdb_ is then null, which FreeVmdb
  // accepts.
  void TearDown() override { FreeVmdb(vmdb_); }

  Vmdb* vmdb_ = nullptr;
  VmdbStatus* status_ = nullptr;
};

struct Popped {
  int result;
  uint16_t code, argument;
  uint32_t position;
};

Popped Pop(Vmdb* vmdb) {
  Popped p{-1, 0xEEEE, 0xEEEE, 0xEEEEEEEE};  // outputs must be written even when empty
  p.result = PopEngineError(vmdb, &p.code, &p.argument, &p.position);
  return p;
}

TEST_F(ErrorQueueTest, FullQueueKeepsTheOldestAndPopsThemInOrder) {
  // The 17th post finds the queue full and is dropped. A position keeps its first part in the low
  // 16 bits and its second in the high 16, so i = 3 gives 0x00060003.
  for (uint16_t i = 1; i <= 17; ++i) PostEngineError(vmdb_, i, 100 + i, MakeErrorPosition(i, 2 * i));
  EXPECT_EQ(status_->error_count, 16);
  EXPECT_TRUE(status_->flags & kStatusErrors);

  for (uint16_t i = 1; i <= 16; ++i) {
    const Popped p = Pop(vmdb_);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.code, i);
    EXPECT_EQ(p.argument, 100 + i);
    EXPECT_EQ(p.position, uint32_t{2u * i} << 16 | i);
    EXPECT_EQ(status_->error_count, 16 - i);
    EXPECT_EQ((status_->flags & kStatusErrors) != 0, i < 16) << "flag follows the count";
  }
  const Popped empty = Pop(vmdb_);
  EXPECT_EQ(empty.result, 0);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.argument, 0);
  EXPECT_EQ(empty.position, 0u);
  EXPECT_EQ(status_->error_count, 0);
}

TEST_F(ErrorQueueTest, PostingAfterAPopAppendsBehindTheRest) {
  PostEngineError(vmdb_, kVmErrorDivideByZero32, 7, 0);
  PostEngineError(vmdb_, kVmErrorIndexOutOfRange, 8, 0);
  EXPECT_EQ(Pop(vmdb_).code, kVmErrorDivideByZero32);
  // Posted while one error still waits, so it must come out after that one and not in the place
  // the pop has freed.
  PostEngineError(vmdb_, kVmErrorCycleOverrun, 0, 0);
  EXPECT_EQ(Pop(vmdb_).code, kVmErrorIndexOutOfRange);
  EXPECT_EQ(Pop(vmdb_).code, kVmErrorCycleOverrun);
  EXPECT_FALSE(status_->flags & kStatusErrors);
}

TEST_F(ErrorQueueTest, NullBlockIsHarmless) {
  PostEngineError(nullptr, 8, 1, 2);
  // Even without a block the outputs are set to 0, replacing the 0xEEEE that Pop starts with.
  const Popped p = Pop(nullptr);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.code, 0);
  AddUnresolvedName(nullptr, "X");
  EXPECT_EQ(GetUnresolvedName(nullptr, 0), nullptr);
}

TEST_F(ErrorQueueTest, NamesAreStoredWholeOrCut) {
  // A stored name has at most 15 characters before its NUL. A longer one keeps its first 13 and
  // ends in two dots, so the cut can be seen.
  const struct {
    std::string name;
    const char* stored;
  } cases[] = {
      {"", ""},
      {"TON", "TON"},
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},           // 15: whole
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLM.."},          // 16: cut
      {std::string(300, 'Z'), "ZZZZZZZZZZZZZ.."},       // never read far past 16
      {"TON", "TON"},                                   // a repeated name is added again
  };
  // Declared outside the loop because it ends as the number of names added, which the stored count
  // must equal; the empty and the repeated name count too.
  int i = 0;
  for (const auto& c : cases) {
    AddUnresolvedName(vmdb_, c.name.c_str());
    const char* stored = GetUnresolvedName(vmdb_, i);
    ASSERT_NE(stored, nullptr) << i;
    EXPECT_STREQ(stored, c.stored) << i;
    ++i;
  }
  EXPECT_EQ(status_->unresolved_count, i);
  EXPECT_TRUE(status_->flags & kStatusUnresolved);
  EXPECT_EQ(GetUnresolvedName(vmdb_, i), nullptr) << "index equal to the count";
  EXPECT_EQ(GetUnresolvedName(vmdb_, -1), nullptr);
}

TEST_F(ErrorQueueTest, SeventeenthNameIsDroppedButStillStopsTheApplication) {
  for (int i = 0; i < 16; ++i) AddUnresolvedName(vmdb_, ("LIB" + std::to_string(i)).c_str());
  // Clears the flag the first 16 names set, so finding it set again proves that the dropped name
  // did it.
  status_->flags = 0;
  AddUnresolvedName(vmdb_, "ONE_TOO_MANY");
  EXPECT_EQ(status_->unresolved_count, 16);
  EXPECT_STREQ(GetUnresolvedName(vmdb_, 15), "LIB15");
  EXPECT_TRUE(status_->flags & kStatusUnresolved);
}

TEST_F(ErrorQueueTest, CountsFromADamagedSavedBlockStayInsideTheTables) {
  // A reloaded block carries its counts; a wrong one must not reach past the table.
  for (uint16_t i = 1; i <= 3; ++i) PostEngineError(vmdb_, i, 0, 0);
  // The count is taken as 16 at most: the next post is dropped, and the pop returns the oldest
  // code, 1, and leaves 16 - 1 = 15.
  status_->error_count = 500;
  PostEngineError(vmdb_, 99, 0, 0);  // full as far as the table goes
  EXPECT_EQ(Pop(vmdb_).code, 1);
  EXPECT_EQ(status_->error_count, 15);

  // The same bound holds for names: nothing more is added, index 15 still resolves and index 16
  // does not.
  status_->unresolved_count = 500;
  AddUnresolvedName(vmdb_, "X");
  EXPECT_EQ(GetUnresolvedName(vmdb_, 16), nullptr);
  EXPECT_NE(GetUnresolvedName(vmdb_, 15), nullptr);
}

TEST(SystemErrors, FirstInFirstOutWithSixteenSlots) {
  uint16_t code = 1;
  // No block holds this list, so errors pushed earlier in the process would otherwise come out
  // first and upset the expected order.
  while (PopSystemError(&code) != 0) {
  }  // the list is process-wide: start empty
  EXPECT_EQ(code, 0);

  for (uint16_t i = 1; i <= 17; ++i) PushSystemError(i);
  for (uint16_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(PopSystemError(&code), 1);
    EXPECT_EQ(code, i);
  }
  // Set to 7 so that the 0 checked below must have been written by the pop from the empty list.
  code = 7;
  EXPECT_EQ(PopSystemError(&code), 0) << "the 17th was dropped";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velmora
