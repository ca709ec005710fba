// The main program runs an application whose slave map (unit 5, holding
// registers 0-199) is served by MBSLAVETCP on a port the test picked, while
// MBMASTERTCP reads ten input registers from the libmodbus server again and
// again on the edges of a BLINK; mbpoll and the libmodbus master read and
// write through the block, and the master's replies land in the array.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "codeimage/modbus_section_writer.h"
#include "foundation/type_code.h"
#include "modbus/tests/modbus_fixture.h"
#include "running_application.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/child_process.h"

namespace velmora {
namespace {

using tools::ValueTable;

constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr uint16_t kArray = 100;

// 8-bit: 1 TRUE; 2 MBSLAVETCP open; 3 BLINK output (the send edge); 4
//   connected; 5 done. 32-bit: 1 slave port; 2 unit 1; 3 function 4; 4 read
//   address 1; 5 quantity 10; 6 write address and quantity 1; 7 server port;
//   8 error. TIME: 1 time-out; 2 BLINK cycle. STRING 1 the server's host.
//   16-bit: from 100 the array of ten INTs.
std::vector<uint8_t> MasterSlaveApplication(uint16_t slave_port, uint16_t server_port) {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Plant").Area(10, 1, 3, 0, 200);
  tools::CodeImageBuilder b = StartableImage();
  b.SetName("MbBlocks").SetChangeKeys(0x41, 0x42).SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 8, 7, 0).SetSizing(ValueTable::k16Bit, 120, 119, 0);
  b.SetSizing(ValueTable::k32Bit, 10, 9, 0).SetSizing(ValueTable::kTime, 4, 3, 0);
  b.SetSizing(ValueTable::kString, 2, 1, 0).AddStringSize(20).AddInitialString(1, "127.0.0.1");
  b.AddInitial8(1, 1);
  const uint32_t dints[] = {0, slave_port, 1, 4, 1, 10, 1, server_port};
  for (uint16_t i = 1; i < 8; ++i) b.AddInitial32(i, dints[i]);
  b.AddInitialTime(1, 1000).AddInitialTime(2, 100);
  b.AddFbClass(53, 1, "MBSLAVETCP").AddFbClass(50, 1, "MBMASTERTCP").AddFbClass(19, 1, "BLINK");
  b.AddFbInstance(53, 1, 1).AddFbInstance(50, 2, 1).AddFbInstance(19, 3, 1);

  tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 1, 2}});
  main.Op("CALLFB", {3, std::vector<int64_t>{1, 2, 3}});
  main.Op("CALLFB", {2, std::vector<int64_t>{kTypeInt, 1, 3, 2, 3, 4, 5, 6, 6, kArray, 10, 1, 1, 7, 4, 5, 8}});
  b.AddProgram(main.Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return m.BuildInto(b.SetExtensionLevel(25));
}

class ModbusBlocksEndToEnd : public testing::RunningApplication {
 protected:
  void SetUp() override {
    if (access(kMbpoll, X_OK) != 0 || access(MODBUS_PROBE, X_OK) != 0 || access(MODBUS_SERVER, X_OK) != 0) {
      GTEST_SKIP() << "mbpoll or libmodbus missing (scripts/deps.sh installs them)";
    }
    server_ = std::make_unique<wbclient::ChildProcess>(std::vector<std::string>{MODBUS_SERVER, "--tcp", "0"});
    const std::string tcp = server_->ReadLineStartingWith("tcp ");
    ASSERT_FALSE(tcp.empty()) << "the libmodbus server did not start";
    ASSERT_EQ(server_->ReadLine(), "ready");
    slave_port_ = wbclient::FreePort(SOCK_STREAM);
    Launch(MasterSlaveApplication(slave_port_, static_cast<uint16_t>(std::stoi(tcp.substr(4)))));
  }

  std::unique_ptr<wbclient::ChildProcess> server_;
  uint16_t slave_port_ = 0;
};

TEST_F(ModbusBlocksEndToEnd, SlaveAndMasterBlocksServeAndAskOnTheRunningProgram) {
  ASSERT_TRUE(Eventually([&] { return Bool(2); })) << "MBSLAVETCP open\n" << runtime_.Log();
  const std::string port = std::to_string(slave_port_);
  const std::string probe = std::string(MODBUS_PROBE) + " " + port + " 5 ";
  EXPECT_EQ(RunCommand(probe + "wr 7 4242"), "ok\n");
  const std::string read = RunCommand(std::string(kMbpoll) + " -m tcp -a 5 -p " + port +
                                      " -t 4 -r 8 -c 1 -1 -o 2 127.0.0.1");
  EXPECT_NE(read.find("4242"), std::string::npos) << read;

  ASSERT_TRUE(Eventually([&] { return Bool(5); })) << "MBMASTERTCP done, error " << Dint(8);
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(Int(kArray + k), 1000 + static_cast<int>(k)) << k;
  EXPECT_TRUE(Bool(4));
  EXPECT_EQ(Dint(8), 0);
}

}  // namespace
}  // namespace velmora
