// The driver's entry: node sizes, version, and the masters it opens and
// closes on the ports of a root, over real lines.
#include <algorithm>

#include "serial_io_entry.h"
#include "serialio_fixture.h"
#include "workbench_client/pty_pair.h"

namespace velmora::serialio::testing {
namespace {

class SerialIoEntryTest : public SerialIoTest {
 protected:
  // The VMDB argument stays null until Build has run, because vmdb() reads through built_; the
  // size and version operations are thereby tested with no configuration at all.
  int32_t Call(uint16_t operation, void* area = nullptr, uint16_t level = 1, void* payload = nullptr) {
    return SerialIoEntry(operation, 1, built_ ? vmdb() : nullptr, level, area, 0, payload);
  }
};

TEST_F(SerialIoEntryTest, AnswersNodeSizesAndItsVersionWithoutAnOpen) {
  // Indexed by level: 2, 3 and 4 have private areas of 32, 68 and 40 bytes, while 0, 1 and 5
  // answer 0.
  const int32_t sizes[] = {0, 0, 32, 68, 40, 0};
  for (uint16_t level = 0; level <= 5; ++level) {
    EXPECT_EQ(Call(kIoOpSize, nullptr, level), sizes[level]) << level;
    EXPECT_EQ(Call(kIoOpInitialise, nullptr, level), 0) << level;
  }
  const char* version = nullptr;
  EXPECT_EQ(Call(kIoOpVersion, nullptr, 1, &version), 0);
  EXPECT_STREQ(version, "Driver Vada_SerialIO: brask V9.4.0");
  EXPECT_EQ(Call(kIoOpVersion), 0) << "no out pointer: nothing stored";
  EXPECT_EQ(Call(99), 0);
}

TEST_F(SerialIoEntryTest, ARootWithoutPortsOpensAndPollsNothing) {
  tools::IoConfigWriter io = Tree();
  void* root = Build(io);
  EXPECT_EQ(Call(kIoOpOpen, root), 0);
  EXPECT_TRUE(SerialMasters().empty());
  EXPECT_EQ(Call(kIoOpExchange, root), 0);
  EXPECT_EQ(Call(kIoOpClose, root), 0);
  EXPECT_EQ(Traces(), std::vector<std::string>{"Driver Vada_SerialIO: brask V9.4.0"});
}

TEST_F(SerialIoEntryTest, AnOpenStopsAtThePortThatDoesNotOpenAndTheCloseEndsEveryMaster) {
  wbclient::PtyPair com7(layout_.path(), 7);
  ASSERT_TRUE(com7.ok());
  // The variable names a path that does not exist, so COM8 fails to open while COM7 has a real
  // line behind it.
  setenv("KOVSDK_COM8", (layout_.path() / "missing").c_str(), 1);
  tools::IoConfigWriter io = Tree();
  // COM9 stands behind the failing port to show that the open goes no further: it must not get a
  // master.
  for (const char* port : {"COM7", "COM8", "COM9"}) {
    io.Group(tools::SerialPortPayload(port, "9600", "N,8,1", 0, 0));
    io.SubGroup(tools::SerialModulePayload(1, "Brask-Test", "0,Periodic,20,1000,10,0,1000"));
    BraskChannels(io);
  }
  void* root = Build(io);
  EXPECT_EQ(Call(kIoOpOpen, root), 1);
  // Two masters are COM7's and the failed COM8's. The failed one stays in the list, so the close
  // has to end it as well.
  ASSERT_EQ(SerialMasters().size(), 2u);
  EXPECT_EQ(SerialMasters()[0]->state(), kPollRun);
  const std::vector<std::string> traces = Traces();  // the first port's time-outs among them
  EXPECT_NE(std::find(traces.begin(), traces.end(), "COM8,9600,N,8,1 opened fail."), traces.end());
  EXPECT_FALSE(com7.PortFree());
  EXPECT_EQ(Call(kIoOpExchange, root), 0);
  EXPECT_EQ(Call(kIoOpClose, root), 0);
  EXPECT_TRUE(SerialMasters().empty());
  EXPECT_TRUE(com7.PortFree()) << "the port is closed with its master";
  // The environment belongs to the whole process and would redirect COM8 in later tests too.
  unsetenv("KOVSDK_COM8");
}

}  // namespace
}  // namespace velmora::serialio::testing
