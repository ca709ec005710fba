// The Modbus client of the running program against real servers: the main
// program runs an image with four client connections, TCP and RTU to the
// libmodbus server of tools/ (one register map; RTU over a socat pty pair
// whose end is COM1), UDP and ASCII (COM2, another pty pair) to pymodbus
// servers. The test sets the servers' registers with the libmodbus master of
// tools/, watches the variables by memory reads, and reads back what the
// program's requests wrote. A stopped server shows 130 until it is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "codeimage/modbus_section_writer.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "missing_tool.h"
#include "modbus/modbus_section.h"
#include "modbus_fixture.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/child_process.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

using tools::ModbusMappingDesc;
using tools::ModbusRequestDesc;
using wbclient::ChildProcess;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr uint16_t kUnit = 17;
constexpr uint16_t kReconnectDelay = 500;

// Variables: INT 1 holding 0 (TCP), 2 input 0 (TCP), 3 the last error of
// the TCP read, 4 pymodbus holding 0 over UDP, 5 over ASCII, 6 holding 1
// (RTU), 7 holding 2 (TCP), 8 the slave map's register 0; BOOL 1 coil 5,
// 2 and 3 discrete inputs 3 and 4; DINT 1 counts cycles, 2 holding 0-1
// high half first; ULINT 1 the first value of function 101.
enum Var : uint16_t { kHolding0 = 1, kInput0, kTcpError, kUdpEcho, kAsciiEcho, kRtuHolding1, kHolding2, kSlaveReg };

ModbusRequestDesc Request(uint16_t id, uint16_t connection, uint16_t function, uint16_t start, uint16_t quantity,
                          uint16_t trigger = 1) {
  ModbusRequestDesc r;
  r.id = id;
  r.connection = connection;
  r.unit = kUnit;
  r.trigger = trigger;
  r.period = 50;
  r.function = function;
  r.start = start;
  r.quantity = quantity;
  r.timeout = 1000;
  r.retry_delay = 200;
  r.data_size = static_cast<uint16_t>(function == 101 ? 98 : function <= 2 || function == 5 || function == 15
                                                                  ? (quantity + 7) / 8
                                                                  : 2 * quantity);
  return r;
}

ModbusMappingDesc Map(uint16_t request, uint16_t mapping_type, uint16_t type_code, uint16_t index,
                      uint16_t offset = 0, uint16_t format = 0) {
  ModbusMappingDesc m;
  m.request = request;
  m.mapping_type = mapping_type;
  m.type_code = type_code;
  m.index = index;
  m.offset = offset;
  m.format = format;
  return m;
}

std::vector<uint8_t> ClientApplication(uint16_t tcp_port, uint16_t udp_port) {
  tools::ModbusSectionWriter m;
  m.Connection(1, tcp_port, "127.0.0.1", kModbusReconnect, 0, kReconnectDelay)
      .Connection(2, 0, "COM1,19200", kModbusSerialLine | kModbusReconnect, 0, kReconnectDelay)
      .Connection(3, udp_port, "UDP:127.0.0.1")
      .Connection(4, 0, "ASCII:COM2,9600", kModbusSerialLine | kModbusReconnect, 0, kReconnectDelay)
      .SlaveMap(9, 5, "Plant");
  // TCP: every function code, reads periodic, writes on change or on trigger.
  m.Request(Request(10, 1, 3, 0, 3))
      .Request(Request(11, 1, 4, 0, 1))
      .Request(Request(12, 1, 1, 0, 8))
      .Request(Request(13, 1, 2, 0, 8))
      .Request(Request(14, 1, 101, 0, 0))
      .Request(Request(15, 1, 16, 10, 2, 3))
      .Request(Request(16, 1, 15, 16, 2, 3))
      .Request(Request(17, 1, 5, 10, 1, 3))
      .Request(Request(18, 1, 6, 40, 1, 0));
  // RTU: holding 0 as read over TCP goes to holding 30; holding 1 comes back.
  m.Request(Request(20, 2, 6, 30, 1, 3)).Request(Request(21, 2, 3, 1, 1));
  // UDP and ASCII: holding 0 written on change and read back.
  m.Request(Request(30, 3, 16, 0, 1, 3)).Request(Request(31, 3, 3, 0, 1));
  m.Request(Request(40, 4, 16, 0, 1, 3)).Request(Request(41, 4, 3, 0, 1));
  m.Area(90, 9, 3, 0, 4);

  m.Mapping(Map(10, 0, kTypeInt, kHolding0))
      .Mapping(Map(10, 0, kTypeDint, 2, 0, 0x0002))
      .Mapping(Map(10, 0, kTypeInt, kHolding2, 2))
      .Mapping(Map(10, 2, kTypeInt, kTcpError))
      .Mapping(Map(11, 0, kTypeInt, kInput0))
      .Mapping(Map(12, 0, kTypeBool, 1, 5))
      .Mapping(Map(13, 0, kTypeBool, 2, 3))
      .Mapping(Map(13, 0, kTypeBool, 3, 4))
      .Mapping(Map(14, 0, kTypeUlint, 1, 1))
      .Mapping(Map(15, 1, kTypeDint, 2, 0, 0x8002))
      .Mapping(Map(16, 1, kTypeBool, 2, 0))
      .Mapping(Map(16, 1, kTypeBool, 3, 1))
      .Mapping(Map(17, 1, kTypeBool, 2, 0))
      .Mapping(Map(18, 1, kTypeInt, kHolding2))
      .Mapping(Map(18, 5, kTypeBool, 1))
      .Mapping(Map(20, 1, kTypeInt, kHolding0))
      .Mapping(Map(21, 0, kTypeInt, kRtuHolding1))
      .Mapping(Map(30, 1, kTypeInt, kHolding0))
      .Mapping(Map(31, 0, kTypeInt, kUdpEcho))
      .Mapping(Map(40, 1, kTypeInt, kHolding0))
      .Mapping(Map(41, 0, kTypeInt, kAsciiEcho))
      .Mapping(Map(90, 0, kTypeInt, kSlaveReg));

  tools::CodeImageBuilder b = StartableImage();
  b.SetName("Client").SetChangeKeys(0x11, 0x22).SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::k8Bit, 4, 4, 0)
      .SetSizing(tools::ValueTable::k16Bit, 10, 10, 0)
      .SetSizing(tools::ValueTable::k32Bit, 4, 4, 0)
      .SetSizing(tools::ValueTable::k64Bit, 2, 2, 0)
      .AddInitial32(3, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 3}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return m.BuildInto(b.SetExtensionLevel(25));
}

class ModbusClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kPython, kSocat, kMbpoll, MODBUS_SERVER, MODBUS_PROBE}) {
      if (access(tool, X_OK) != 0) SKIP_FOR_MISSING_TOOL() << tool << " missing (scripts/deps.sh installs it)";
    }
    dir_ = runtime_.dir();
    ASSERT_TRUE(PtyPair("rtu_a", "rtu_b", &rtu_link_));
    ASSERT_TRUE(PtyPair("ascii_a", "ascii_b", &ascii_link_));
    StartServer(0);
    udp_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, PYMODBUS_SERVER, "udp"}, (dir_ / "udp.log").string());
    const std::string udp = udp_->ReadLineStartingWith("udp ");
    ASSERT_FALSE(udp.empty()) << "the pymodbus UDP server did not start";
    ascii_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, PYMODBUS_SERVER, "ascii", (dir_ / "ascii_b").string()},
        (dir_ / "ascii.log").string());
    ASSERT_EQ(ascii_->ReadLineStartingWith("ready"), "ready") << "the pymodbus ASCII server did not start";

    setenv("KOVSDK_COM1", (dir_ / "rtu_a").c_str(), 1);
    setenv("KOVSDK_COM2", (dir_ / "ascii_a").c_str(), 1);
    runtime_.WriteFile("j8.cod", ClientApplication(tcp_port_, static_cast<uint16_t>(std::stoi(udp.substr(4)))));
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    ASSERT_TRUE(workbench_.Connect(runtime_.workbench_port()));
  }
  void TearDown() override {
    unsetenv("KOVSDK_COM1");
    unsetenv("KOVSDK_COM2");
  }

  bool PtyPair(const std::string& a, const std::string& b, std::unique_ptr<ChildProcess>* link) {
    *link = std::make_unique<ChildProcess>(std::vector<std::string>{
        kSocat, "pty,raw,echo=0,link=" + (dir_ / a).string(), "pty,raw,echo=0,link=" + (dir_ / b).string()});
    return WaitFor([&] { return std::filesystem::exists(dir_ / a) && std::filesystem::exists(dir_ / b); });
  }
  // The libmodbus server on TCP (port 0: the system chooses) and RTU.
  void StartServer(uint16_t port) {
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{MODBUS_SERVER, "--tcp", std::to_string(port), "--rtu",
                                 (dir_ / "rtu_b").string() + ",19200", "--unit", std::to_string(kUnit)},
        (dir_ / "server.log").string());
    const std::string tcp = server_->ReadLineStartingWith("tcp ");
    ASSERT_FALSE(tcp.empty()) << "the libmodbus server did not start";
    tcp_port_ = static_cast<uint16_t>(std::stoi(tcp.substr(4)));
    ASSERT_EQ(server_->ReadLine(), "ready");
  }

  static bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (done()) return true;
      usleep(20000);
    }
    return false;
  }
  // A variable as a workbench reads it.
  int64_t Read(uint8_t table, uint16_t index, uint16_t width, bool is_signed = true) {
    const auto reply = workbench_.Extended(wbclient::MemoryReadFrame(1, table, index * width, width, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 8u + width) return INT64_MIN;
    uint64_t value = 0;
    for (int k = width - 1; k >= 0; --k) value = value << 8 | reply->data[8 + k];
    if (is_signed && width < 8 && (value >> (8 * width - 1)) != 0) value |= ~uint64_t{0} << (8 * width);
    return static_cast<int64_t>(value);
  }
  int64_t Int(uint16_t index) { return Read(kTable16Bit, index, 2); }
  bool Becomes(const std::function<int64_t()>& value, int64_t expected) {
    return WaitFor([&] { return value() == expected; });
  }
  // The libmodbus master of tools/ against the TCP server.
  std::string Probe(const std::string& commands) {
    std::ostringstream command;
    command << MODBUS_PROBE << " " << tcp_port_ << " " << kUnit << " " << commands << " 2>&1";
    return RunCommand(command.str());
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> rtu_link_, ascii_link_, server_, udp_, ascii_;
  uint16_t tcp_port_ = 0;
};

TEST_F(ModbusClientEndToEnd, EveryTransportExchangesWithItsServer) {
  ASSERT_EQ(Probe("wr 0 1234 wr 1 5 wr 2 777 wc 5 1"), "ok\nok\nok\nok\n");
  // Periodic reads fill the variables: functions 3, 4, 1, 2 and 101 over TCP.
  EXPECT_TRUE(Becomes([&] { return Int(kHolding0); }, 1234)) << runtime_.Log();
  EXPECT_TRUE(Becomes([&] { return Int(kInput0); }, 1000));
  EXPECT_TRUE(Becomes([&] { return Read(kTable32Bit, 2, 4); }, (1234 << 16) | 5));
  EXPECT_TRUE(Becomes([&] { return Read(kTable8Bit, 2, 1); }, 1));
  EXPECT_EQ(Read(kTable8Bit, 3, 1), 0);
  EXPECT_TRUE(Becomes([&] { return Read(kTable64Bit, 1, 8); }, 0x100000000001));
  // RTU reads; UDP and ASCII write on change and read back.
  EXPECT_TRUE(Becomes([&] { return Int(kRtuHolding1); }, 5));
  EXPECT_TRUE(Becomes([&] { return Int(kUdpEcho); }, 1234)) << "udp";
  EXPECT_TRUE(Becomes([&] { return Int(kAsciiEcho); }, 1234)) << "ascii";
  // Writes on change (16 in word order 0x8002, 15, 5 over TCP; 6 over RTU)
  // and on trigger (6 while coil 5 is set).
  EXPECT_TRUE(WaitFor([&] { return Probe("rh 10 2 rc 16 2 rc 10 1 rh 30 1 rh 40 1") ==
                                   "ok 5 1234\nok 1 0\nok 1\nok 1234\nok 777\n"; }))
      << Probe("rh 10 2 rc 16 2 rc 10 1 rh 30 1 rh 40 1");
  // A new value travels the same roads.
  ASSERT_EQ(Probe("wr 0 4321"), "ok\n");
  EXPECT_TRUE(Becomes([&] { return Int(kUdpEcho); }, 4321));
  EXPECT_TRUE(Becomes([&] { return Int(kAsciiEcho); }, 4321));
  EXPECT_TRUE(WaitFor([&] { return Probe("rh 30 1") == "ok 4321\n"; }));
  EXPECT_EQ(Int(kTcpError), 0);
}

TEST_F(ModbusClientEndToEnd, AStoppedServerGives130UntilItIsBack) {
  ASSERT_TRUE(Becomes([&] { return Int(kInput0); }, 1000)) << runtime_.Log();
  const uint16_t port = tcp_port_;
  server_->Stop();
  EXPECT_TRUE(Becomes([&] { return Int(kTcpError); }, 130));
  StartServer(port);
  ASSERT_EQ(tcp_port_, port);
  ASSERT_EQ(Probe("wr 0 99"), "ok\n");
  EXPECT_TRUE(Becomes([&] { return Int(kTcpError); }, 0));
  EXPECT_TRUE(Becomes([&] { return Int(kHolding0); }, 99));
}

TEST_F(ModbusClientEndToEnd, ARegisterMbpollWritesIntoASlaveMapReachesItsVariable) {
  std::ostringstream command;
  command << kMbpoll << " -m tcp -p " << runtime_.workbench_port() << " -a 5 -t 4 -r 0 -0 -1 -o 2 127.0.0.1 4242 2>&1";
  const std::string output = RunCommand(command.str());
  ASSERT_NE(output.find("Written 1 references"), std::string::npos) << output;
  EXPECT_TRUE(Becomes([&] { return Int(kSlaveReg); }, 4242));
}

}  // namespace
}  // namespace velmora
