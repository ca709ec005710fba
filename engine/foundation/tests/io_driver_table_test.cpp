/*
 * Builds VMDBs from images with an I/O section and checks the size of the driver table, the node
 * tree laid out in it, and the calls the drivers receive. The test driver takes its answers from a
 * control text and writes a log of its calls, which the tests compare. A build sizes the table,
 * initialises the nodes parent first and then opens each driver with its whole tree; exchange,
 * close and reopen work on that table later. A control text must therefore be set before the step
 * that should see it.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/error_queue.h"
#include "foundation/io_node_access.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "io_built_vmdb.h"

namespace velmora {
namespace {

using test_plugins::PluginLayout;
using tools::IoConfigWriter;

class IoDriverTableTest : public testing::Test {
 protected:
  void SetUp() override { dir_.Install(VELMORA_TEST_IO_DRIVER, kTestDriver); }
  std::string Log() const { return dir_.Log(kTestDriver); }
  // The calls after loading, without the trace hand-over and the sizing.
  std::string Calls() const {
    // Splits the log at newlines and expects the last line to end in one too, since the next
    // search starts one past the newline found. The rfind with position 0 is a prefix test.
    std::string calls;
    std::string log = Log();
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      if (line != "trace-set" && line.rfind("size ", 0) != 0) calls += line + "\n";
    }
    return calls;
  }

  // Declared before hooks_ and so destroyed after it: IoHooks unloads the drivers while their
  // directory still exists.
  PluginLayout dir_;
  IoHooks hooks_;
};

// Root, group, sub-group and two channels.
IoConfigWriter FullTree(const char* name = "Vada_TestIo", uint16_t id = 7) {
  // In the driver's log this tree reads 1(2(3(4 4))): 1 is the root, 2 the group, 3 the sub-group
  // and 4 a channel. The number ahead of it is the driver id, 7 by default.
  IoConfigWriter io;
  io.Driver(name).Root(id).Group().SubGroup().Channel(kTypeDint, 1).Channel(kTypeDint, 2);
  return io;
}

// The four sizes answer for root, group, sub-group and channel. The table takes 8 bytes, plus 16
// per driver, plus 16 per node and its answer rounded up to a multiple of 8. For "0,0,0,12" the
// full tree needs 8 + 16 + 48 + 2 * 32 = 136 bytes, as 12 becomes 16.
TEST_F(IoDriverTableTest, SizesEveryRecordWithPaddedAnswers) {
  struct Case {
    const char* what;
    IoConfigWriter io;
    const char* sizes;
    uint32_t expected;
  };
  IoConfigWriter orphan;  // a channel directly under a group: no node, but sized
  orphan.Driver("Vada_TestIo").Root(1).Group().Channel(kTypeDint, 1);
  IoConfigWriter missing;
  missing.Driver("Vada_Missing").Root(1).Group();
  IoConfigWriter short_records;  // a channel and a group without room for their fixed fields: no payload to hand
  // The two short records add nothing to the size, so only root, group and sub-group are counted:
  // 8 + 16 + 48 = 72.
  short_records.Driver("Vada_TestIo").Root(1).Group().SubGroup().Record(4, {0, 0, 0, 0}, {}).Record(2, {}, {});
  const Case cases[] = {
      {"worked example", FullTree(), "0,0,0,12", 8 + 16 + 3 * 16 + 2 * (16 + 16)},
      {"records shorter than their fixed part", short_records, "0,0,0,12", 8 + 16 + 3 * 16},
      {"answers padded to 8", FullTree(), "1,9,0,3", 8 + 16 + (16 + 8) + (16 + 16) + 16 + 2 * (16 + 8)},
      {"orphan channel", orphan, "0,0,0,12", 8 + 16 + 2 * 16 + (16 + 16)},
      {"missing library: its entry only", missing, "0,0,0,0", 8 + 16},
  };
  for (const Case& c : cases) {
    dir_.Control(kTestDriver, std::string("size=") + c.sizes);
    const std::vector<uint8_t> bytes = c.io.BuildInto(IoImage());
    EXPECT_EQ(IoDriversSize(CodeImage{bytes.data(), static_cast<uint32_t>(bytes.size())}), c.expected) << c.what;
  }
  // An image without an I/O section needs no table at all, not even the 8 leading bytes.
  const std::vector<uint8_t> none = IoImage().Build();
  EXPECT_EQ(IoDriversSize(CodeImage{none.data(), static_cast<uint32_t>(none.size())}), 0u);
}

TEST_F(IoDriverTableTest, BuildLaysOutTheTreeOpensExchangesAndCloses) {
  dir_.Control(kTestDriver, "size=16,8,0,8\nexchange=increment");
  IoBuilt b(FullTree().BuildInto(IoImage().SetSizing(tools::ValueTable::k32Bit, 4, 3, 0).AddInitial32(1, 41)));
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.table39(), 8u + 16 + (16 + 16) + (16 + 8) + 16 + 2 * (16 + 8));
  // One init per node, parents before children, each logged with the driver id and node kind;
  // "zeroed" says the area was all zero on arrival. Open follows once, for the whole tree.
  EXPECT_EQ(Calls(),
            "init 7 1 zeroed\ninit 7 2 zeroed\ninit 7 3 zeroed\ninit 7 4 zeroed\ninit 7 4 zeroed\n"
            "open 7 1(2(3(4 4)))\n");

  IoDriversExchange(b.vmdb, 123456);
  // The exchange adds 1 to each channel's variable: DINT 1 goes from its initial 41 to 42, and
  // DINT 2 from 0 to 1.
  EXPECT_EQ(*static_cast<int32_t*>(VarAddress(b.vmdb, kTypeDint, 1)), 42) << "the driver wrote its channel";
  EXPECT_EQ(*static_cast<int32_t*>(VarAddress(b.vmdb, kTypeDint, 2)), 1);
  IoDriversClose(b.vmdb);
  EXPECT_NE(Calls().find("open 7 1(2(3(4 4)))\nexchange 7 123456\nclose 7\n"), std::string::npos) << Calls();

  // Closing leaves the table in place, so the root can still be found by driver name.
  void* root = IoDriverFindByName(b.vmdb, "Vada_TestIo");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(IoNodeRecord(b.vmdb, root)->driver_id, 7);
  EXPECT_EQ(IoDriverFindByName(b.vmdb, "Vada_Other"), nullptr);
}

TEST_F(IoDriverTableTest, WithoutAnIoSectionThereIsNothingToDrive) {
  IoBuilt b(IoImage().Build());
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.table39(), 0u);
  IoDriversExchange(b.vmdb, 1);
  IoDriversClose(b.vmdb);
  // The whole log is compared, not just Calls(): without even a "trace-set" line, the library was
  // never loaded.
  EXPECT_EQ(Log(), "");
}

TEST_F(IoDriverTableTest, RecordsWithoutTheirParentGetNoNode) {
  dir_.Control(kTestDriver, "size=0,0,0,12");
  IoConfigWriter io;
  // The first group comes before any root, the channel sits directly under a group, and record
  // type 9 is unknown, so these three get no node. What remains is 1(2(3)) for driver id 3.
  io.Driver("Vada_TestIo").Group().Root(3).Group().Channel(kTypeDint, 1).SubGroup().Record(9, {1, 2, 3, 4}, {});
  IoBuilt b(io.BuildInto(IoImage()));
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(Calls(), "init 3 1 zeroed\ninit 3 2 zeroed\ninit 3 3 zeroed\nopen 3 1(2(3))\n");
}

TEST_F(IoDriverTableTest, AMissingLibraryIsUnresolvedAndNothingOpens) {
  IoConfigWriter io = FullTree();
  io.Driver("Vada_Missing").Root(2);
  IoBuilt b(io.BuildInto(IoImage()));
  ASSERT_EQ(b.result, 0) << "the application is built but does not run";
  EXPECT_NE(GetVmdbStatus(b.vmdb)->flags & kStatusUnresolved, 0);
  EXPECT_EQ(GetVmdbStatus(b.vmdb)->unresolved_count, 1);
  EXPECT_STREQ(GetUnresolvedName(b.vmdb, 0), "Vada_Missing");
  IoDriversExchange(b.vmdb, 1);
  IoDriversClose(b.vmdb);
  // One missing library holds back the others too: the driver that is present gets neither init
  // nor open.
  EXPECT_EQ(Calls(), "");
}

TEST_F(IoDriverTableTest, UnacceptableNamesAreUnresolved) {
  IoConfigWriter io;
  io.Driver("../Vada_TestIo").Root(1);
  IoBuilt b(io.BuildInto(IoImage()));
  ASSERT_EQ(b.result, 0);
  EXPECT_STREQ(GetUnresolvedName(b.vmdb, 0), "../Vada_TestIo");

  IoConfigWriter unterminated;
  unterminated.Driver("Vada_TestIo_Long").Root(1);  // 16 characters, no NUL
  IoBuilt c(unterminated.BuildInto(IoImage()));
  ASSERT_EQ(c.result, 0);
  EXPECT_NE(GetVmdbStatus(c.vmdb)->flags & kStatusUnresolved, 0);
  EXPECT_EQ(Calls(), "");
}

// The first driver's failure does not stop the second from being opened, and both are closed
// although their own open failed. The answers 2 and 4 combine to 6, so neither hides the other.
TEST_F(IoDriverTableTest, OpenFailuresCloseEveryDriverAndCombine) {
  dir_.Install(VELMORA_TEST_IO_DRIVER, kTestDriver2, "open=4");
  dir_.Control(kTestDriver, "open=2");
  IoConfigWriter io = FullTree();
  io.Driver("Vada_TestIo2").Root(9);
  IoBuilt b(io.BuildInto(IoImage()));
  EXPECT_EQ(b.result, 6);
  EXPECT_NE(Calls().find("open 7 1(2(3(4 4)))\nclose 7\n"), std::string::npos) << Calls();
  EXPECT_NE(dir_.Log(kTestDriver2).find("open 9 1\nclose 9\n"), std::string::npos);
}

TEST_F(IoDriverTableTest, ATreeWithoutRootFailsBeforeAnyOpen) {
  IoConfigWriter io;
  io.Driver("Vada_TestIo").Group().SubGroup();
  IoBuilt b(io.BuildInto(IoImage()));
  EXPECT_EQ(b.result, 1);
  // Without a root no node exists, so the driver does not even see an init.
  EXPECT_EQ(Calls(), "");
}

TEST_F(IoDriverTableTest, AnInitialiseAnswerBeyondTheTableFailsTheBuild) {
  // Sized with 8 bytes per node, then the driver claims 4096 for its root.
  dir_.Control(kTestDriver, "size=8,8,8,8\ninit=4096,8,8,8");
  // The table holds 8 + 16 + 5 * (16 + 8) = 144 bytes, far less than the 4096 the root's init
  // answers. The init answer is checked separately from the size given earlier.
  IoBuilt b(FullTree().BuildInto(IoImage()));
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(Calls(), "init 7 1 zeroed\n") << "no further node and no open";
}

TEST_F(IoDriverTableTest, AnAreaThatDoesNotFitIsRefusedBeforeTheDriverWritesIt) {
  dir_.Control(kTestDriver, "size=8,8,8,8");
  IoBuilt b(FullTree().BuildInto(IoImage()));
  ASSERT_EQ(b.result, 0);
  dir_.ClearLog(kTestDriver);
  // The driver now declares more than the running table holds.
  dir_.Control(kTestDriver, "size=4096,8,8,8");
  GetVmdbStatus(b.vmdb)->options |= kOptionOnlineChange;
  EXPECT_EQ(IoDriversReopen(b.vmdb, b.image()), 1);
  // The refusal comes after the close, so the driver stays closed.
  EXPECT_EQ(Calls(), "close 7\n") << "no initialise into an area the table does not hold";
}

TEST_F(IoDriverTableTest, AReopenHandsOutZeroedAreasAgain) {
  // The driver keeps a native pointer in each 8-byte area during initialise.
  dir_.Control(kTestDriver, "size=8,8,8,8");
  IoBuilt b(FullTree().BuildInto(IoImage()));
  ASSERT_EQ(b.result, 0);
  dir_.ClearLog(kTestDriver);
  GetVmdbStatus(b.vmdb)->options |= kOptionOnlineChange;
  EXPECT_EQ(IoDriversReopen(b.vmdb, b.image()), 0);
  // The second init must again report "zeroed": the areas are cleared between close and init, or
  // the pointers kept by the first init would still be there.
  EXPECT_EQ(Calls(),
            "close 7\ninit 7 1 zeroed\ninit 7 2 zeroed\ninit 7 3 zeroed\ninit 7 4 zeroed\ninit 7 4 zeroed\n"
            "open 7 1(2(3(4 4)))\n");
}

TEST_F(IoDriverTableTest, FitComparesTheNewTreeWithTheRunningTable) {
  dir_.Control(kTestDriver, "size=0,0,0,8");
  IoBuilt b(FullTree().BuildInto(IoImage()));
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(IoDriversFit(b.vmdb, b.image()), 0);
  IoConfigWriter bigger = FullTree();
  // With 8 bytes per channel the running table takes 8 + 16 + 48 + 2 * 24 = 120 bytes. A third
  // channel raises the need to 144, which no longer fits.
  bigger.Channel(kTypeDint, 3);
  const std::vector<uint8_t> bytes = bigger.BuildInto(IoImage());
  EXPECT_EQ(IoDriversFit(b.vmdb, CodeImage{bytes.data(), static_cast<uint32_t>(bytes.size())}), 1);
}

}  // namespace
}  // namespace velmora
