/*
 * Checks the default answers of the absent services, that the empty Modbus table is built to its
 * allocated size, and that a block library can be swapped in and out. The tests share the
 * process-wide service pointers, so a test that installs something has to restore it before it
 * ends.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/vmdb.h"
#include "services/block_library.h"
#include "services/network_services.h"

namespace velmora {
namespace {

TEST(AbsentServices, LetTheRuntimeRunWithoutTheSubsystems) {
  NetworkServices& net = Network();
  // Preset to a non-zero value so that the write of 0 is visible; last below works the same way.
  int slot = 5;
  EXPECT_EQ(net.CommServerNextRequest(nullptr, &slot), 0);
  EXPECT_EQ(slot, 0);
  EXPECT_FALSE(net.CommServerListening(nullptr));
  EXPECT_NE(net.EventServerOpen(nullptr, nullptr), 0) << "the runtime goes on without an event server";
  EXPECT_EQ(net.ModbusConfigSize(nullptr, 0), 36u);

  uint32_t last = 99;
  EXPECT_EQ(Blocks().FindSignal(nullptr, 1, &last), nullptr);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(Blocks().BuiltinHandler("R_TRIG"), nullptr);
}

TEST(AbsentServices, EmptyModbusTableCarriesItsSize) {
  VmdbTable dir[kVmdbTableCount]{};
  dir[kTableModbus] = {0, 36, 1, 0, 0, 0};
  const uint32_t size = ComputeVmdbSize(dir);
  Vmdb* vmdb = AllocateVmdb(size);
  ASSERT_NE(vmdb, nullptr);
  std::memcpy(vmdb->tables, dir, sizeof dir);
  ASSERT_TRUE(AssignVmdbAddresses(vmdb, size));
  uint8_t* table = VmdbTableData(vmdb, kTableModbus);
  // Fills the padding as well as the 36 requested bytes, so the check on byte 39 shows that the
  // whole allocated table is cleared.
  std::memset(table, 0xAB, 40);
  EXPECT_EQ(Network().BuildModbusConfig(vmdb, nullptr, 0), 0);
  EXPECT_EQ(LoadU32(table), 40u) << "padded table size";
  EXPECT_EQ(table[39], 0);
  FreeVmdb(vmdb);
}


TEST(AbsentServices, InstalledServicesReplaceAndRestore) {
  struct Fake final : BlockLibrary {
    BlockHandler BuiltinHandler(const char*) override { return nullptr; }
    BlockHandler LibraryTableHandler(const char*) override { return nullptr; }
    const uint8_t* FindSignal(Vmdb*, int32_t, uint32_t*) override { return nullptr; }
    float SignalValueAt(const uint8_t*, uint32_t t) override { return static_cast<float>(t); }
  } fake;
  InstallBlockLibrary(&fake);
  EXPECT_EQ(Blocks().SignalValueAt(nullptr, 7), 7.0f);
  // fake lives on this stack frame, so the pointer must be dropped before the test returns.
  InstallBlockLibrary(nullptr);
  EXPECT_EQ(Blocks().SignalValueAt(nullptr, 7), 0.0f);
}

}  // namespace
}  // namespace velmora
