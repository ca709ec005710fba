// The slave service over UDP, on sockets the test owns, against a pymodbus
// master in both forms: MBAP, and RTU with its CRC-16.
#include "modbus/modbus_udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "codeimage/modbus_section_writer.h"
#include "concat.h"
#include "missing_tool.h"
#include "modbus_fixture.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

class UdpSlave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interpreter is looked for before the shell is asked to import the module. A skip here
    // comes before the socket is opened, so TearDown also runs with kNoSocket and no server
    // thread.
    if (access(kPython, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import pymodbus' 2>/dev/null") != 0) {
      SKIP_FOR_MISSING_TOOL() << "python3-pymodbus is not installed (scripts/deps.sh installs it)";
    }
    tools::ModbusSectionWriter m;
    m.SlaveMap(1, 5, "Plant").Area(10, 1, 1, 100, 16).Area(11, 1, 2, 0, 2000).Area(12, 1, 3, 0, 200);
    m.Area(13, 1, 4, 65534, 2);
    db_ = std::make_unique<ModbusVmdb>(m.BuildInto(StartableImage()));
    ASSERT_EQ(db_->result(), 0);
    // FreePort can only name a port that is free at that moment; another process may take it
    // before the open, so up to five ports are tried.
    for (int attempt = 0; attempt < 5 && socket_ == kNoSocket; ++attempt) {
      port_ = wbclient::FreePort(SOCK_DGRAM);
      OpenModbusUdpSocket(port_, &socket_);
    }
    ASSERT_NE(socket_, kNoSocket);
  }
  void TearDown() override {
    // The thread uses the socket and the database, so it is stopped and joined before either goes.
    // It is not joinable when Serve was never called.
    quit_ = true;
    if (server_.joinable()) server_.join();
    CloseModbusUdpSocket(socket_);
  }

  // Serves the socket the way the UDP slave block does once per cycle.
  void Serve(bool rtu) {
    server_ = std::thread([this, rtu] {
      while (!quit_) {
        ServeModbusUdp(db_->vmdb(), socket_, rtu, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::string Client(const char* form) {
    const char* data = std::getenv("VELMORA_TEST_DATA");
    std::ostringstream command;
    command << kPython << " " << (data != nullptr ? data : ".") << "/pymodbus_udp_client.py " << port_ << " " << form
            << " 5";
    // The error output joins the result, so a Python traceback shows up in the failed comparison.
    return RunCommand(command.str() + " 2>&1");
  }

  std::unique_ptr<ModbusVmdb> db_;
  Socket socket_ = kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  std::thread server_;
};

// The client's output is compared as one text, so the order of its steps and every line end count.
const char* const kCommon =
    "write_registers ok\n"
    "read_holding ok 1 2 3\n"
    "write_register ok\n"
    "read_holding_again ok 48879\n"
    "write_coil ok\n"
    "write_coils ok\n"
    "read_coils ok 0 1 0 0 1 0 1 0\n"
    "read_discrete ok 0 0 0 0 0 0 0 0\n"
    "read_input ok 0 0\n"
    "read_past_area exception 2\n"
    "read_too_many exception 2\n"
    "diagnostics ok 1234\n";

TEST_F(UdpSlave, MbapFormAgainstPymodbus) {
  Serve(false);
  EXPECT_EQ(Client("mbap"), testing_support::Concat(kCommon,
                                    "report_id ok ff\n"
                                    "identification ok Corvath France J8 9.4.200210\n"
                                    "other_unit none\n"));
}

// Unlike the MBAP run, this one expects no report_id and no identification line between the common
// part and the last line.
TEST_F(UdpSlave, RtuFormWithItsCrcAgainstPymodbus) {
  Serve(true);
  EXPECT_EQ(Client("rtu"), testing_support::Concat(kCommon, "other_unit none\n"));
}

}  // namespace
}  // namespace velmora
