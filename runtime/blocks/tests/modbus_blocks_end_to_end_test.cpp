// The main program runs applications with the Modbus blocks: MBSLAVETCP
// serves a slave map on a port the test picked while MBMASTERTCP reads ten
// input registers from the libmodbus server on the edges of a BLINK (mbpoll
// and the libmodbus master read and write through the block); MBSLAVERTU
// serves mbpoll in RTU over a pty pair, MBSLAVELASTREQ pops the requests it
// served; MBMASTERRTU asks the libmodbus server over another pty pair.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "codeimage/modbus_section_writer.h"
#include "foundation/type_code.h"
#include "missing_tool.h"
#include "modbus/tests/modbus_fixture.h"
#include "running_application.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/child_process.h"
#include "workbench_client/pty_pair.h"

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
      SKIP_FOR_MISSING_TOOL() << "mbpoll or libmodbus missing (scripts/deps.sh installs them)";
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

constexpr int kRtuSlavePort = 7;

// MBSLAVERTU serves the slave map "Line" (unit 5, holding registers 0-9) on
// COM7, a pty pair whose other end mbpoll speaks RTU on. MBSLAVELASTREQ shows
// the newest request every cycle; once that is a read, three more calls pop
// the history in the same cycle.
// 8-bit: 1 TRUE; 2 open; 3 the newest is a read; 4 FALSE. 32-bit: 1 the unit;
//   2 function 3; 10-12 the newest request; 13-21 the three popped.
//   STRING 1 the serial settings; 2 the map name.
std::vector<uint8_t> RtuSlaveApplication() {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Line").Area(10, 1, 3, 0, 10);
  tools::CodeImageBuilder b = StartableImage();
  b.SetName("MbRtu").SetChangeKeys(0x43, 0x44).SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 6, 5, 0).SetSizing(ValueTable::k32Bit, 24, 23, 0);
  b.SetSizing(ValueTable::kString, 3, 2, 0).AddStringSize(30).AddStringSize(10);
  b.AddInitialString(1, "COM" + std::to_string(kRtuSlavePort) + ",19200,N,8,1").AddInitialString(2, "Line");
  b.AddInitial8(1, 1).AddInitial32(1, 5).AddInitial32(2, 3);
  for (uint16_t i = 13; i <= 21; ++i) b.AddInitial32(i, static_cast<uint32_t>(-5));
  b.AddFbClass(39, 1, "MBSLAVERTU").AddFbClass(60, 1, "MBSLAVELASTREQ");
  b.AddFbInstance(39, 1, 1).AddFbInstance(60, 2);
  tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 1, 1, 2}});
  main.Op("CALLFB", {2, std::vector<int64_t>{4, 2, 10, 11, 12}});
  main.Op("EQ.DINT", {3, 10, 2}).Op("JF", {3, tools::Lbl{"end"}});
  for (int64_t out : {13, 16, 19}) main.Op("CALLFB", {2, std::vector<int64_t>{1, 2, out, out + 1, out + 2}});
  main.Label("end");
  b.AddProgram(main.Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return m.BuildInto(b.SetExtensionLevel(25));
}

class ModbusRtuSlaveEndToEnd : public testing::RunningApplication {
 protected:
  void SetUp() override {
    if (access(kMbpoll, X_OK) != 0) SKIP_FOR_MISSING_TOOL() << "mbpoll missing (scripts/deps.sh installs it)";
    ASSERT_TRUE(pair_.ok());
    Launch(RtuSlaveApplication());
  }

  wbclient::PtyPair pair_{runtime_.dir(), kRtuSlavePort};
};

TEST_F(ModbusRtuSlaveEndToEnd, MbpollThroughMbslavertuAndTheHistoryNewestFirst) {
  ASSERT_TRUE(Eventually([&] { return Bool(2); })) << "MBSLAVERTU open\n" << runtime_.Log();
  const std::string mbpoll = std::string(kMbpoll) + " -m rtu -a 5 -b 19200 -P none -t 4 -r 3 -1 -o 5 ";
  const std::string device = pair_.device_end().string();
  const std::string write = RunCommand(mbpoll + device + " 4711");
  EXPECT_NE(write.find("Written 1 references"), std::string::npos) << write;
  const std::string read = RunCommand(mbpoll + "-c 1 " + device);
  EXPECT_NE(read.find("4711"), std::string::npos) << read;

  ASSERT_TRUE(Eventually([&] { return Dint(19) != -5; })) << "the history was popped";
  const int32_t expected[9] = {3, 2, 1, 6, 2, 1, 0, 0, 0};
  for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(Dint(13 + k), expected[k]) << 13 + k;
}

constexpr int kRtuMasterPort = 8;

// MBMASTERRTU asks the libmodbus server (unit 17) on COM8 for three input
// registers from 5 on the edges of a BLINK.
// 8-bit: 1 TRUE; 2 BLINK output (the send edge); 3 connected; 4 done.
//   32-bit: 1 unit 17; 2 function 4; 3 read address 5; 4 quantity 3; 5 write
//   address and quantity 0; 6 error. TIME: 1 time-out; 2 BLINK cycle.
//   STRING 1 the serial settings. 16-bit: from 10 the array of three INTs.
std::vector<uint8_t> RtuMasterApplication() {
  tools::CodeImageBuilder b = StartableImage();
  b.SetName("MbRtuMaster").SetChangeKeys(0x45, 0x46).SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 6, 5, 0).SetSizing(ValueTable::k16Bit, 14, 13, 0);
  b.SetSizing(ValueTable::k32Bit, 8, 7, 0).SetSizing(ValueTable::kTime, 4, 3, 0);
  b.SetSizing(ValueTable::kString, 2, 1, 0).AddStringSize(30);
  b.AddInitialString(1, "COM" + std::to_string(kRtuMasterPort) + ",19200,N,8,1");
  b.AddInitial8(1, 1);
  const uint32_t dints[] = {0, 17, 4, 5, 3};
  for (uint16_t i = 1; i < 5; ++i) b.AddInitial32(i, dints[i]);
  b.AddInitialTime(1, 1000).AddInitialTime(2, 100);
  b.AddFbClass(51, 1, "MBMASTERRTU").AddFbClass(19, 1, "BLINK");
  b.AddFbInstance(51, 1, 1).AddFbInstance(19, 2, 1);
  tools::VmAssembler main;
  main.Op("CALLFB", {2, std::vector<int64_t>{1, 2, 2}});
  main.Op("CALLFB", {1, std::vector<int64_t>{kTypeInt, 1, 2, 1, 2, 3, 4, 5, 5, 10, 3, 1, 1, 3, 4, 6}});
  b.AddProgram(main.Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

class ModbusRtuMasterEndToEnd : public testing::RunningApplication {
 protected:
  void SetUp() override {
    if (access(MODBUS_SERVER, X_OK) != 0) SKIP_FOR_MISSING_TOOL() << "the libmodbus server is not built";
    ASSERT_TRUE(pair_.ok());
    server_ = std::make_unique<wbclient::ChildProcess>(
        std::vector<std::string>{MODBUS_SERVER, "--tcp", "0", "--rtu", pair_.device_end().string() + ",19200"});
    ASSERT_FALSE(server_->ReadLineStartingWith("tcp ").empty()) << "the libmodbus server did not start";
    ASSERT_EQ(server_->ReadLine(), "ready");
    Launch(RtuMasterApplication());
  }

  wbclient::PtyPair pair_{runtime_.dir(), kRtuMasterPort};
  std::unique_ptr<wbclient::ChildProcess> server_;
};

TEST_F(ModbusRtuMasterEndToEnd, MbmasterrtuReadsTheLibmodbusServer) {
  ASSERT_TRUE(Eventually([&] { return Bool(4); })) << "MBMASTERRTU done, error " << Dint(6) << "\n" << runtime_.Log();
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(Int(10 + k), 1004 + static_cast<int>(k)) << k;
  EXPECT_TRUE(Bool(3));
  EXPECT_EQ(Dint(6), 0);
}

constexpr const char* kPython = "/usr/bin/python3";

// MBSLAVEUDP answers in RTU form (CRC-ended datagrams) on a port the test
// picked, for the map "Line" (unit 5, holding registers 0-9).
// 8-bit: 1 TRUE; 2 open. 32-bit: 1 the port; 2 the unit.
std::vector<uint8_t> UdpRtuSlaveApplication(uint16_t port) {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Line").Area(10, 1, 3, 0, 10);
  tools::CodeImageBuilder b = StartableImage();
  b.SetName("MbUdp").SetChangeKeys(0x47, 0x48).SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k32Bit, 4, 3, 0);
  b.AddInitial8(1, 1).AddInitial32(1, port).AddInitial32(2, 5);
  b.AddFbClass(38, 1, "MBSLAVEUDP").AddFbInstance(38, 1, 1);
  tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 1, 2, 1, 2}});
  b.AddProgram(main.Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return m.BuildInto(b.SetExtensionLevel(25));
}

// pymodbus's UDP client with its RTU framer: writes holding register 2, reads
// it back and prints what it read.
constexpr const char* kPymodbusRtuOverUdp = R"(import sys
from pymodbus.client import ModbusUdpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
client = ModbusUdpClient("127.0.0.1", port=int(sys.argv[1]), framer=ModbusRtuFramer, timeout=5, retries=3)
client.connect()
written = client.write_register(2, 4711, slave=5)
read = client.read_holding_registers(2, 1, slave=5)
client.close()
if written.isError() or read.isError():
    print("error", written, read)
else:
    print("read", read.registers[0])
)";

class ModbusUdpSlaveEndToEnd : public testing::RunningApplication {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0 || RunCommand(std::string(kPython) + " -c 'import pymodbus' && echo ok") != "ok\n") {
      SKIP_FOR_MISSING_TOOL() << "python3-pymodbus missing (scripts/deps.sh installs it)";
    }
    port_ = wbclient::FreePort(SOCK_DGRAM);
    Launch(UdpRtuSlaveApplication(port_));
  }
  uint16_t port_ = 0;
};

TEST_F(ModbusUdpSlaveEndToEnd, PymodbusRtuFramerWritesAndReadsThroughMbslaveudp) {
  ASSERT_TRUE(Eventually([&] { return Bool(2); })) << "MBSLAVEUDP open\n" << runtime_.Log();
  const std::filesystem::path script = runtime_.dir() / "rtu_over_udp.py";
  {
    std::ofstream out(script);
    out << kPymodbusRtuOverUdp;
  }
  const std::string result = RunCommand(std::string(kPython) + " " + script.string() + " " + std::to_string(port_));
  EXPECT_EQ(result, "read 4711\n");
}

}  // namespace
}  // namespace velmora
