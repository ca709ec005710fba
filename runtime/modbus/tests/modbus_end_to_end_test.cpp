// The slave service of the running program: the main program runs an image
// whose Modbus section holds a map of unit 5 with the four kinds of area, on
// a workbench port the test picked; mbpoll and a libmodbus master ask every
// function code, the limits and the unit rules; the request history is read
// back from table 30 as a workbench reads memory; an online change to a
// larger section is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "codeimage/modbus_section_writer.h"
#include "foundation/vmdb.h"
#include "missing_tool.h"
#include "modbus_fixture.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr uint32_t kHistoryOffset = kModbusHeaderSize + 36;  // in the first map

// Coils 100-115, discrete inputs 0-1999, holding registers 0-199, input
// registers 0-9; DINT 1 counts cycles. `grown` adds an area (an online change).
std::vector<uint8_t> PlantApplication(bool grown = false) {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Plant").Area(10, 1, 1, 100, 16).Area(11, 1, 2, 0, 2000).Area(12, 1, 3, 0, 200);
  m.Area(13, 1, 4, 0, 10);
  if (grown) m.Area(14, 1, 3, 1000, 100);
  tools::CodeImageBuilder b = StartableImage();
  b.SetName("Plant").SetChangeKeys(0x11, 0x22).SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::k32Bit, 4, 3, 3).AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return m.BuildInto(b.SetExtensionLevel(25));
}

class ModbusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kMbpoll, X_OK) != 0 || access(MODBUS_PROBE, X_OK) != 0) {
      SKIP_FOR_MISSING_TOOL() << "mbpoll or libmodbus missing (scripts/deps.sh installs them)";
    }
    runtime_.WriteFile("j8.cod", PlantApplication());
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    ASSERT_TRUE(workbench_.Connect(runtime_.workbench_port()));
    // Modbus frames get no reply until the application runs.
    for (int i = 0; i < 500 && Cycles() == 0; ++i) usleep(20000);
    ASSERT_GT(Cycles(), 0u) << runtime_.Log();
  }

  uint32_t Cycles() {
    const auto reply = workbench_.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 12) return 0;
    return wbclient::GetU32(reply->data.data() + 8) == 0 ? 0 : 1;
  }

  // mbpoll's "[ref]: value" lines as "ref=value", "written N" for a write,
  // or the line that reports a failure.
  std::string Mbpoll(const std::string& options) {
    std::ostringstream command;
    command << kMbpoll << " -m tcp -p " << runtime_.workbench_port() << " -0 -1 -o 0.5 " << options;
    const std::string output = RunCommand(command.str() + " 2>&1");
    std::istringstream lines(output);
    std::string values;
    std::string failure;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("failed:") != std::string::npos) failure = line;
      int written = 0;
      if (std::sscanf(line.c_str(), "Written %d references", &written) == 1) return "written " + std::to_string(written);
      if (line.empty() || line[0] != '[') continue;
      const size_t close = line.find("]:");
      if (close == std::string::npos) continue;
      std::string value = line.substr(close + 2);
      value.erase(0, value.find_first_not_of(" \t"));
      if (!values.empty()) values += ' ';
      values.append(line, 1, close - 1).append(1, '=').append(value);
    }
    return values.empty() ? failure : values;
  }
  std::string Probe(int unit, const std::string& commands) {
    std::ostringstream command;
    command << MODBUS_PROBE << " " << runtime_.workbench_port() << " " << unit << " " << commands;
    return RunCommand(command.str() + " 2>&1");
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
};

TEST_F(ModbusEndToEnd, MbpollReadsAndWritesEveryKindOfArea) {
  EXPECT_EQ(Mbpoll("-a 5 -t 4 -r 10 127.0.0.1 11 22 33"), "written 3");  // function 16
  EXPECT_EQ(Mbpoll("-a 5 -t 4 -r 13 127.0.0.1 44"), "written 1");
  EXPECT_EQ(Mbpoll("-a 5 -t 4 -r 10 -c 4 127.0.0.1"), "10=11 11=22 12=33 13=44");
  EXPECT_EQ(Mbpoll("-a 5 -t 0 -r 100 127.0.0.1 1 0 1"), "written 3");
  EXPECT_EQ(Mbpoll("-a 5 -t 0 -r 103 127.0.0.1 1"), "written 1");
  EXPECT_EQ(Mbpoll("-a 5 -t 0 -r 100 -c 5 127.0.0.1"), "100=1 101=0 102=1 103=1 104=0");
  EXPECT_EQ(Mbpoll("-a 5 -t 1 -r 1998 -c 2 127.0.0.1"), "1998=0 1999=0");
  EXPECT_EQ(Mbpoll("-a 5 -t 3 -r 8 -c 2 127.0.0.1"), "8=0 9=0");
  // 125 registers are the limit: the whole reply comes back.
  const std::string all = Mbpoll("-a 5 -t 4 -r 0 -c 125 127.0.0.1");
  EXPECT_NE(all.find("124=0"), std::string::npos) << all;
  // Unit 0 is answered over TCP; unit 7 never is.
  EXPECT_EQ(Mbpoll("-a 0 -t 4 -r 11 127.0.0.1"), "11=22");
  EXPECT_EQ(Mbpoll("-a 7 -t 4 -r 11 127.0.0.1"), "Read output (holding) register failed: Connection timed out");
}

TEST_F(ModbusEndToEnd, LibmodbusAsksEveryFunctionCode) {
  const std::string replies = Probe(5,
      "wmr 20 7,8 wr 22 9 rh 20 3 "             // 16, 6, 3
      "wmc 100 1,1,0,1 wc 104 1 rc 100 6 "      // 15, 5, 1
      "rr 0 2 ri 1996 4 id "                    // 4, 2, 17
      "raw '05 08 00 00 A5 5A' "                // 8 echoes
      "raw '05 08 00 02 00 00' "                // other sub-functions are refused
      "raw '05 2B 0E 01 01' "                   // basic identification from object 1
      "raw '05 2B 0E 04 81' "                   // one extra value
      "raw '05 2B 0E 01 03' "                   // object 3 is refused
      "raw '05 41 00 00' "                      // an unknown function
      "raw '05 03 00 00 00 7E' "                // 126 registers
      "raw '05 02 00 00 07 D1' "                // 2001 inputs
      "raw '05 03 00 C7 00 02' "                // past the area
      "raw '05 10 00 00 00 02 03 00 01 00'");   // byte count disagrees with the quantity
  EXPECT_EQ(replies,
            "ok\nok\nok 7 8 9\n"
            "ok\nok\nok 1 1 0 1 1 0\n"
            "ok 0 0\nok 0 0 0 0\nok 255\n"
            "ok 05 08 00 00 A5 5A\n"
            "ok 05 88 01\n"
            "ok 05 2B 0E 01 01 00 00 02 01 02 4A 38 02 0A 39 2E 34 2E 32 30 30 32 31 30\n"
            "ok 05 2B 0E 04 83 00 00 01 81 02 00 00\n"
            "ok 05 AB 01\n"
            "ok 05 C1 01\n"
            "ok 05 83 02\n"
            "ok 05 82 02\n"
            "ok 05 83 02\n"
            "ok 05 90 03\n");
  // 2000 inputs are the limit: libmodbus reads them all.
  const std::string inputs = Probe(0, "ri 0 2000");
  EXPECT_EQ(inputs.size(), std::string("ok").size() + 2 * 2000 + 1);
  EXPECT_EQ(Probe(0, "rh 20 1"), "ok 7\n");
  EXPECT_EQ(Probe(7, "rh 20 1"), "timeout\n");
  EXPECT_EQ(Probe(255, "rh 20 1"), "timeout\n");
}

TEST_F(ModbusEndToEnd, HistoryReadsBackFromTable30) {
  ASSERT_EQ(Probe(5, "rh 10 2 wmr 20 1 rc 100 3 rh 300 1"), "ok 0 0\nok\nok 0 0 0\nexception 2\n");
  const auto reply = workbench_.Extended(wbclient::MemoryReadFrame(1, kTableModbus, kHistoryOffset, 32, 0));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->data.size(), 8u + 32u);
  const uint8_t* h = reply->data.data() + 8;
  auto entry = [&](int k) {
    const uint8_t* e = h + 8 * k;
    return std::to_string(e[4]) + "@" + std::to_string(e[0] | e[1] << 8) + "x" + std::to_string(e[2] | e[3] << 8);
  };
  EXPECT_EQ(entry(0), "3@300x1");
  EXPECT_EQ(entry(1), "1@100x3");
  EXPECT_EQ(entry(2), "16@20x1");
  EXPECT_EQ(entry(3), "3@10x2");
}

TEST_F(ModbusEndToEnd, OnlineChangeToALargerSectionIsRefused) {
  ASSERT_EQ(workbench_.Download(3, "Plant", PlantApplication(true), 300), 0);
  EXPECT_EQ(workbench_.Status(wbclient::StartFrame(8, false, false, "Plant")), 50);
  // The running application keeps serving.
  EXPECT_EQ(Probe(5, "wr 1 5 rh 1 1"), "ok\nok 5\n");
}

}  // namespace
}  // namespace velmora
