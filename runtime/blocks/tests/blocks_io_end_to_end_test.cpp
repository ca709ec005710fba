// The main program runs an application of LOGFILECSV, SERIO on a COM port
// that the controller settings map to one end of a socat pty pair, COM_OPEN
// and COM_SENDSTRING on a second pair, FIFO on an INT array, SIGPLAY,
// CURVELIN and ARSORT; the test plays the serial devices, reads the CSV file
// with Python's csv module and reads the variables as a workbench does,
// across a stop and a warm start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "running_application.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/log_group_writer.h"
#include "codeimage/signal_table_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/pty_pair.h"

namespace velmora {
namespace {

using tools::ValueTable;
using wbclient::PtyPair;

constexpr int kSerioPort = 5;
constexpr int kTablePort = 6;
constexpr uint16_t kFifoCapacity = 200;
constexpr uint16_t kFifoArray = 10;
constexpr uint16_t kSortArray = 20;

// Variables.
// 8-bit: 1 TRUE; 2 FALSE; 3 SERIO open; 4 SERIO data received; 5 SERIO send
//   refused; 6 BLINK; 7 its rising edge; 8 FIFO empty; 9 FIFO overflow; 10 CSV
//   done; 11 SIGPLAY end reached; 12 CURVELIN ok; 13 ARSORT done; 14 COM_OPEN
//   open; USINT 15 data bits, 16 stop bits.
// 16-bit: 1 the counter pushed and logged; 2 FIFO output; 3 the constant 1;
//   4 the table's port number; 5 offset 0; 6 bytes queued; from 10 the FIFO array.
// 32-bit: 1 log group 0; 2 CSV status; 3-5 FIFO held, read, write; 6 signal
//   number 1; REAL 7 SIGPLAY value; REAL 8-9 CURVELIN x, y; 10 its status;
//   REAL 11-13 X, 14-16 Y; 17 DINT -5 and REAL 18 2.5 (logged); 19 baud
//   rate; from 20 the array ARSORT sorts.
// 64-bit: ULINT 1 = 2^63 (logged). TIME: 1 sample period 0; 2 play time; 3
//   the BLINK cycle (logged).
// STRING: 1 SERIO's configuration; 2 what SERIO receives and echoes; 3 the
//   CSV file; 4 a text with the separator in it (logged); 5 parity; 6 "hi".
std::vector<uint8_t> IoApplication(const std::string& csv_path) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("BlocksIo").SetPeriodUs(10000).SetChangeKeys(0x31, 0x32);
  b.SetExtensionLevel(14);
  b.SetSizing(ValueTable::k8Bit, 20, 19, 0).SetSizing(ValueTable::k16Bit, kFifoArray + kFifoCapacity, 209, 0);
  b.SetSizing(ValueTable::k32Bit, 30, 29, 0).SetSizing(ValueTable::k64Bit, 2, 1, 0);
  b.SetSizing(ValueTable::kTime, 4, 3, 0).SetSizing(ValueTable::kString, 7, 6, 0);
  b.AddInitial8(1, 1).AddInitial8(15, 8).AddInitial8(16, 1);
  b.AddInitial16(3, 1).AddInitial16(4, kTablePort);
  auto real = [&](uint16_t index, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    b.AddInitial32(index, bits);
  };
  b.AddInitial32(6, 1);
  real(8, 15);
  const float xs[] = {0, 10, 20};
  const float ys[] = {0, 100, 400};
  for (uint16_t k = 0; k < 3; ++k) {
    real(11 + k, xs[k]);
    real(14 + k, ys[k]);
  }
  b.AddInitial32(17, static_cast<uint32_t>(-5));
  real(18, 2.5f);
  b.AddInitial32(19, 115200);
  const int32_t unsorted[] = {5, -1, 3, 0, 2};
  for (uint16_t k = 0; k < 5; ++k) b.AddInitial32(kSortArray + k, static_cast<uint32_t>(unsorted[k]));
  b.AddInitial64(1, 1ull << 63);
  b.AddInitialTime(3, 200);
  b.AddStringSize(40).AddStringSize(32).AddStringSize(200).AddStringSize(10).AddStringSize(2).AddStringSize(4);
  b.AddInitialString(1, "COM" + std::to_string(kSerioPort) + ",115200,N,8,1");
  b.AddInitialString(3, csv_path).AddInitialString(4, "a;b").AddInitialString(5, "N").AddInitialString(6, "hi");
  b.AddSignalTable(
      tools::SignalTableWriter().Point(0, 0).Point(1000, 10).Point(1000, 20).Point(2000, 20).Bytes());

  // Built-ins by class code; the library blocks by name.
  b.AddFbClass(19, 1, "BLINK").AddFbClass(4, 1, "R_TRIG").AddFbClass(31, 1, "FIFO").AddFbClass(35, 1, "LOGFILECSV");
  b.AddFbClass(21, 1, "SERIO").AddFbClass(40, 1, "SIGPLAY").AddFbClass(44, 1, "CURVELIN");
  b.AddFbClass(200, 1, "ARSORT").AddFbClass(201, 1, "COM_OPEN").AddFbClass(202, 1, "COM_SENDSTRING");
  b.AddFbInstance(19, 1, 1).AddFbInstance(4, 2, 1).AddFbInstance(31, 3, 1).AddFbInstance(35, 4, 1);  // 1-4
  b.AddFbInstance(21, 5, 1).AddFbInstance(40, 6, 1).AddFbInstance(44, 7, 1);                        // 5-7
  b.AddFbInstance(200, 8).AddFbInstance(201, 9).AddFbInstance(202, 10);                             // 8-10

  tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 3, 6}});
  main.Op("CALLFB", {2, std::vector<int64_t>{6, 7}});
  main.Op("JF", {7, tools::Lbl{"counted"}});
  main.Op("ADD.INT", {1, 1, 3});
  main.Label("counted");
  main.Op("CALLFB", {3, std::vector<int64_t>{kTypeInt, 7, 2, 2, 1, 2, kFifoArray, kFifoCapacity, 8, 9, 3, 4, 5}});
  main.Op("CALLFB", {4, std::vector<int64_t>{7, 2, 1, 3, 10, 2}});
  main.Op("CALLFB", {5, std::vector<int64_t>{1, 4, 1, 2, 3, 4, 5, 2}});  // sends what it received
  main.Op("CALLFB", {6, std::vector<int64_t>{1, 6, 2, 1, 11, 7, 2}});
  main.Op("CALLFB", {7, std::vector<int64_t>{8, 11, 3, 14, 3, 9, 12, 10}});
  main.Op("CALLFB", {8, std::vector<int64_t>{kTypeDint, kSortArray, 5, 13}});
  main.Op("CALLFB", {9, std::vector<int64_t>{4, 19, 5, 15, 16, 14}});
  main.Op("JF", {7, tools::Lbl{"end"}});
  main.Op("CALLFB", {10, std::vector<int64_t>{4, 6, 5, 6}});
  main.Label("end");
  b.AddProgram(main.Op("END").Bytes());

  tools::LogGroupWriter groups;
  groups.AddGroup({{kTypeBool, 1}, {kTypeDint, 17}, {kTypeReal, 18}, {kTypeString, 4}, {kTypeUlint, 1},
                   {kTypeInt, 1}, {kTypeTime, 3}});
  return tools::BuildWithLogGroups(b, groups);
}

// The rows of a CSV file as Python's csv module reads them with ";" and
// double quotes; only complete rows.
std::vector<std::vector<std::string>> CsvRows(const std::string& path, size_t fields) {
  const std::string command =
      "python3 -c \"import csv,sys\n"
      "for row in csv.reader(open(sys.argv[1], newline=''), delimiter=';', quotechar='\\\"'):\n"
      "    print('|'.join(row))\" " +
      path;
  std::vector<std::vector<std::string>> rows;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return rows;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> row;
    std::stringstream fields_of(text);
    for (std::string field; std::getline(fields_of, field, '|');) row.push_back(field);
    if (row.size() == fields) rows.push_back(row);
  }
  pclose(pipe);
  return rows;
}

class BlocksIoEndToEnd : public testing::RunningApplication {
 protected:
  void SetUp() override {
    ASSERT_TRUE(serio_.ok() && table_.ok()) << "socat pty pairs";
    csv_path_ = (runtime_.dir() / "log.csv").string();
    Launch(IoApplication(csv_path_));
  }

  // SERIO answers what the device sends.
  void ExpectEcho(const std::string& text) {
    serio_.Drain();
    ASSERT_TRUE(serio_.Send(text));
    EXPECT_EQ(serio_.Receive(text.size()), text);
  }

  // The FIFO holds the pushed counter values in order, oldest first.
  void ExpectFifoInOrder(int32_t held) {
    for (int32_t k = 0; k < held; ++k) ASSERT_EQ(Int(kFifoArray + k), k + 1) << "element " << k;
    EXPECT_EQ(Int(2), 1) << "the output shows the oldest";
  }

  // Every complete row: the constants, and the counter 1, 2, 3, ... in order.
  size_t ExpectCsvRows() {
    const auto rows = CsvRows(csv_path_, 7);
    for (size_t r = 0; r < rows.size(); ++r) {
      const std::vector<std::string> expected{"1", "-5", "2.5", "a;b", "9223372036854775808", std::to_string(r + 1),
                                              "200"};
      EXPECT_EQ(rows[r], expected) << "row " << r;
    }
    return rows.size();
  }

  PtyPair serio_{runtime_.dir(), kSerioPort};
  PtyPair table_{runtime_.dir(), kTablePort};
  std::string csv_path_;
};

TEST_F(BlocksIoEndToEnd, SerialCsvFifoAndPlaybackAcrossAWarmStart) {
  ASSERT_TRUE(Eventually([&] { return Bool(3); })) << "SERIO opened its port\n" << runtime_.Log();
  ExpectEcho("ping");
  EXPECT_TRUE(Eventually([&] { return Bool(14); })) << "COM_OPEN opened the table's port";
  EXPECT_EQ(table_.Receive(2), "hi") << "COM_SENDSTRING on the table's port";

  ASSERT_TRUE(Eventually([&] { return Dint(3) >= 3; })) << "the FIFO fills";
  EXPECT_FALSE(Bool(9)) << "no overflow";
  ExpectFifoInOrder(Dint(3));
  EXPECT_TRUE(Eventually([&] { return CsvRows(csv_path_, 7).size() >= 3; })) << "CSV lines";
  ExpectCsvRows();

  EXPECT_TRUE(Eventually([&] { return Bool(11); })) << "SIGPLAY reaches the end of its signal";
  EXPECT_EQ(Real(7), 20.0f);
  EXPECT_EQ(Time(2), 2000u);
  EXPECT_EQ(Real(9), 250.0f) << "CURVELIN";
  EXPECT_TRUE(Bool(12));
  EXPECT_EQ(Dint(10), 0);
  EXPECT_TRUE(Bool(13)) << "ARSORT";
  const int32_t sorted[] = {-1, 0, 2, 3, 5};
  for (uint16_t k = 0; k < 5; ++k) EXPECT_EQ(Dint(kSortArray + k), sorted[k]);

  // A stop closes every port: SERIO's own and the table's.
  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "stop")), 0);
  EXPECT_TRUE(serio_.PortFree()) << "SERIO's port is closed";
  EXPECT_TRUE(table_.PortFree()) << "the table's port is closed";
  const int32_t held = Dint(3);
  const size_t rows = ExpectCsvRows();

  // A warm start: SERIO reopens at its next execution, the FIFO and the log go on.
  ASSERT_EQ(link_.Status(wbclient::StartFrame(7, true, false, "warm")), 0) << runtime_.Log();
  ASSERT_TRUE(Eventually([&] { return Bool(3); })) << "SERIO reopened";
  ExpectEcho("again");
  ASSERT_TRUE(Eventually([&] { return Dint(3) > held + 2; })) << "the FIFO goes on";
  ExpectFifoInOrder(Dint(3));
  EXPECT_TRUE(Eventually([&] { return CsvRows(csv_path_, 7).size() > rows + 2; }));
  ExpectCsvRows();
  EXPECT_TRUE(Bool(11)) << "SIGPLAY kept its end";

  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "stop")), 0);
  EXPECT_TRUE(serio_.PortFree());
  EXPECT_TRUE(table_.PortFree());
}

}  // namespace
}  // namespace velmora
