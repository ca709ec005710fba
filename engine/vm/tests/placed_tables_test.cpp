// The placed tables answer as VarAddress does, for every type code they
// cover and every index, on a sound directory and on damaged ones.
#include <string>

#include "foundation/typed_access.h"
#include "vm/placed_tables.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

// Every covered code at indexes 0 .. 40 and the last one: same address, same
// lock answer, and the same status table.
::testing::AssertionResult AnswersAsVarAddress(Vmdb* vmdb) {
  // Taken anew on each call, so every damaged directory is compared through its own PlacedTables.
  const PlacedTables placed = PlacedTables::Of(vmdb);
  if (placed.status != GetVmdbStatus(vmdb)) return ::testing::AssertionFailure() << "status table";
  // The counter is wider than a type code; 16 bits would wrap after 0xFFFF and never end the loop.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    const PlacedTables::Group group = PlacedTables::GroupOf(static_cast<uint16_t>(code));
    if (group.table < 0) {
      // A code without a group must have no address from VarAddress either. STRING is the
      // exception.
      if (code != kTypeString && VarAddress(vmdb, static_cast<uint16_t>(code), 1) != nullptr) {
        return ::testing::AssertionFailure() << "type " << code << " is placed by VarAddress only";
      }
      continue;
    }
    for (uint32_t index = 0; index <= 41; ++index) {
      // Step 41 stands for index 0xFFFF, the far end of the range.
      const auto i = static_cast<uint16_t>(index == 41 ? 0xFFFF : index);
      uint8_t lock = 7, placed_lock = 7;
      uint16_t size = 0;
      void* expected = VarAddress(vmdb, static_cast<uint16_t>(code), i, &lock, &size);
      void* got = placed.Address(group, i, &placed_lock);
      // Lock and size are compared only when there is an address; for a refused index the two null
      // pointers are enough.
      if (got != expected || (expected != nullptr && (lock != placed_lock || size != group.width))) {
        return ::testing::AssertionFailure() << "type " << code << ", index " << i;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(PlacedTables, AnswerAsVarAddress) {
  Vm vm(VmAssembler().Op("END"));
  ASSERT_NE(vm.vmdb, nullptr);
  // Every third lock byte gets a different pattern, such as 0xFF at 0, 0x1F at 3 and 0x03 at 6, so
  // a lock read from the wrong place is likely to differ.
  for (uint32_t i = 0; i < 32; i += 3) vm.Lock(i) = static_cast<uint8_t>(0xFF >> (i % 8));
  EXPECT_TRUE(AnswersAsVarAddress(vm.vmdb));

  struct Damage {
    const char* name;
    int table;
    void (*apply)(VmdbTable& t);
  };
  // Both sides must agree on what remains usable. A 32-bit span of 10 bytes, for example, holds
  // two whole values and half of a third.
  const Damage damages[] = {
      {"32-bit span shorter than its capacity", kTable32Bit, [](VmdbTable& t) { t.byte_size = 10; }},
      {"16-bit capacity beyond its span", kTable16Bit, [](VmdbTable& t) { t.capacity = 60000; }},
      {"LockFlags shorter than the values", kTableLockFlags, [](VmdbTable& t) { t.byte_size = 5; }},
      {"64-bit table outside the block", kTable64Bit, [](VmdbTable& t) { t.address = 0x7FFFFF00; }},
      {"TIME table empty", kTableTime, [](VmdbTable& t) { t.capacity = 0; }},
      {"status table too short", kTableStatus, [](VmdbTable& t) { t.byte_size = 8; }},
  };
  for (const Damage& d : damages) {
    // The entry is put back after each case, so damages do not add up.
    const VmdbTable kept = vm.vmdb->tables[d.table];
    d.apply(vm.vmdb->tables[d.table]);
    EXPECT_TRUE(AnswersAsVarAddress(vm.vmdb)) << d.name;
    vm.vmdb->tables[d.table] = kept;
  }
}

}  // namespace
}  // namespace velmora::testing
