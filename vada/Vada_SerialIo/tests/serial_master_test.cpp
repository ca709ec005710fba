// A port master on its configuration: what it makes of the port record, which
// modules it binds, and its thread and port over start and stop.
#include "kovsdk/kovsdk_backplane.h"
#include "module_registry.h"
#include "serial_master.h"
#include "serialio_fixture.h"

namespace velmora::serialio::testing {
namespace {

// A line in memory that a poll thread may use: its wait is a real 1 ms.
class ThreadLine final : public PortIo {
 public:
  // `opens` is the result Open will give; with false the text is still recorded, so a refused open
  // can be told from one that was never tried.
  explicit ThreadLine(bool opens = true) : opens_(opens) {}
  bool Open(const char* text) override {
    opened = text;
    return opens_;
  }
  void Close() override { closed = true; }
  // Every write counts as fully sent and Read returns no bytes, so a module on this line sees a
  // partner that never answers.
  uint32_t Write(const char*, uint32_t count) override { return count; }
  uint32_t Read(char*, uint32_t) override { return 0; }
  void Pause() override { SleepMs(1); }
  std::string opened;
  bool closed = false;

 private:
  bool opens_;
};

class SerialMasterTest : public SerialIoTest {
 protected:
  // The simulated cards are set through global kovsim calls, not through the fixture, and would
  // otherwise stay for the next test.
  void TearDown() override { kovsim_BackplaneReset(); }
  // The master takes ownership of the line, so line_ is valid only while that master lives. The
  // registry is passed as a bare pointer and stays with the fixture, which outlives a master held
  // in a test body; a second call replaces it, so the earlier master must be gone by then.
  std::unique_ptr<SerialMaster> Master(void* node, bool opens = true) {
    auto line = std::make_unique<ThreadLine>(opens);
    line_ = line.get();
    registry_ = std::make_unique<ModuleRegistry>((layout_.path() / "VADA" / "IoDll").string());
    return std::make_unique<SerialMaster>(vmdb(), node, std::move(line), registry_.get());
  }
  ThreadLine* line_ = nullptr;
  std::unique_ptr<ModuleRegistry> registry_;
};

TEST_F(SerialMasterTest, ReadsThePortAndServesTheBackplaneAsCom0) {
  // Slots 2 to 8 hold cards, for the internal ports below that expect a slot offset of 2.
  for (uint32_t slot = 2; slot < 9; ++slot) kovsim_SetCard(slot, "Q06");
  // The record gives 9600 baud in each case, so 115200 in the open text shows that an internal
  // port ignores it. "onboard" is matched in any case, but "com3" is not taken as a COM port and
  // becomes COM0. On external ports checksum 1 gives flags 2 and checksum 0 gives 0; internal
  // ports have flags 1 and no watchdog whatever the record says. A watchdog of 10 s becomes 10000
  // ms, and -5 becomes 0.
  struct Case {
    const char* port;
    int32_t checksum;
    int32_t watchdog_s;
    std::string open_text;
    bool internal;
    bool onboard;
    uint16_t slot_offset;
    int32_t flags;
    uint32_t watchdog_ms;
  } cases[] = {
      {"COM3", 1, 10, "COM3,9600,N,8,1", false, false, 0, 2, 10000},
      {"ONBOARD", 1, 10, "COM0,115200,N,8,1", true, true, 2, 1, 0},
      {"onboard", 0, 0, "COM0,115200,N,8,1", true, true, 2, 1, 0},
      {"COM0", 0, 3, "COM0,115200,N,8,1", true, false, 2, 1, 0},
      {"com3", 1, 3, "COM0,115200,N,8,1", true, false, 2, 1, 0},
      {"", 0, 0, "COM0,115200,N,8,1", true, false, 2, 1, 0},
      {"COM12345", 0, -5, "COM12345,9600,N,8,1", false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    tools::IoConfigWriter io = Tree();
    io.Group(tools::SerialPortPayload(c.port, "9600", "N,8,1", c.checksum, c.watchdog_s));
    // BuildPort runs as the argument, before the body of Master calls vmdb(), which needs the
    // built tree. The master ends with each pass, ahead of the next registry and VMDB.
    auto master = Master(BuildPort(io));
    ASSERT_TRUE(master->Configure());
    EXPECT_EQ(master->OpenText(), c.open_text);
    EXPECT_EQ(master->line().internal, c.internal);
    EXPECT_EQ(master->line().onboard, c.onboard);
    EXPECT_EQ(master->line().slot_offset, c.slot_offset);
    EXPECT_EQ(master->line().flags, c.flags);
    EXPECT_EQ(master->line().watchdog_ms, c.watchdog_ms);
  }
}

TEST_F(SerialMasterTest, TheRecordIsNeverWritten) {
  tools::IoConfigWriter io = Tree();
  // An ONBOARD port opens with settings other than its record's, so a master that stored them back
  // into the node would be caught here.
  const std::vector<uint8_t> payload = tools::SerialPortPayload("ONBOARD", "9600", "E,7,2", 1, 10);
  io.Group(payload);
  void* port = BuildPort(io);
  auto master = Master(port);
  ASSERT_TRUE(master->Configure());
  EXPECT_EQ(std::vector<uint8_t>(IoNodePayload(vmdb(), port), IoNodePayload(vmdb(), port) + payload.size()), payload);
}

TEST_F(SerialMasterTest, APortWithoutModuleObjectsStaysIdleAndClosed) {
  tools::IoConfigWriter io = Tree();
  io.Group(tools::SerialPortPayload("COM7", "9600", "N,8,1", 0, 0));
  // Three modules that yield no object: the first two leave no trace, and the two traces expected
  // below both come from the failed search for Nope-1.
  io.SubGroup(tools::SerialModulePayload(1, "EMPTY", "0,On Call,200,0,1000"));
  io.SubGroup(tools::SerialModulePayload(2, "Brask-Test", "0,On Call,200,0,1000", "1.2.4", "controller"));
  io.SubGroup(tools::SerialModulePayload(3, "Nope-1", "0,On Call,200,0,1000", "1.0.0"));
  auto master = Master(BuildPort(io));
  ASSERT_TRUE(master->Configure());
  EXPECT_TRUE(master->idle());
  EXPECT_EQ(master->state(), kPollIdle);
  // Having nothing to poll is no error: Start succeeds without touching the line, and Stop then
  // has nothing to close.
  EXPECT_TRUE(master->Start());
  EXPECT_EQ(line_->opened, "") << "never opened";
  master->Stop();
  EXPECT_FALSE(line_->closed);
  EXPECT_EQ(Traces(), (std::vector<std::string>{"Driver not found: Nope-1 1.0.0", "Search Nope-1 1.0.0 fail."}));
}

TEST_F(SerialMasterTest, BindsModulesRunsItsThreadAndStopsIt) {
  tools::IoConfigWriter io = Tree();
  io.Group(tools::SerialPortPayload("COM7", "19200", "N,8,1", 0, 0));
  // The lower-case name must still find the library that the second module names as "Brask-Test".
  io.SubGroup(tools::SerialModulePayload(1, "brask-test", "0,Periodic,10,1000,5,0,1000", "3.2.0"));
  BraskChannels(io);
  io.SubGroup(tools::SerialModulePayload(2, "Brask-Test", "0,On Call", "1.2.4"));  // refused by Init
  auto master = Master(BuildPort(io));
  ASSERT_TRUE(master->Configure());
  EXPECT_FALSE(master->idle());
  // A module refused by its Init is traced and left out of the count, but neither fails Configure
  // nor affects the module already bound.
  EXPECT_EQ(master->ModuleCount(), 1u);
  // An assertion, because back() on an empty vector is undefined.
  ASSERT_FALSE(Traces().empty());
  EXPECT_EQ(Traces().back(), "Initial Brask-Test 1.2.4 fail");
  ASSERT_TRUE(master->Start());
  EXPECT_EQ(line_->opened, "COM7,19200,N,8,1");
  EXPECT_EQ(master->state(), kPollRun);
  master->ExchangeModules();
  master->Stop();
  EXPECT_EQ(master->state(), kPollStopped);
  // The line can still be inspected, since Stop leaves the master, its owner, alive.
  EXPECT_TRUE(line_->closed);
}

TEST_F(SerialMasterTest, AStartWhosePortDoesNotOpenFails) {
  tools::IoConfigWriter io = Tree();
  io.Group(tools::SerialPortPayload("COM7", "9600", "N,8,1", 0, 0));
  io.SubGroup(tools::SerialModulePayload(1, "Brask-Test", "0,On Call,200,0,1000"));
  auto master = Master(BuildPort(io), false);
  ASSERT_TRUE(master->Configure());
  EXPECT_FALSE(master->Start());
  EXPECT_EQ(Traces().back(), "COM7,9600,N,8,1 opened fail.");
  master.reset();  // the idle thread ends with the master
}

TEST_F(SerialMasterTest, ConfigureWithoutANodeFails) {
  // Constructed directly, as the Master helper needs a built tree for its vmdb() call.
  SerialMaster master(nullptr, nullptr, std::make_unique<ThreadLine>());
  EXPECT_FALSE(master.Configure());
  EXPECT_EQ(Traces(), std::vector<std::string>{"Invalid master node."});
}

}  // namespace
}  // namespace velmora::serialio::testing
