#pragma once
// Test support for the port masters: a VMDB whose test I/O driver holds the
// serial ports and modules the test writes (through the serial driver's
// record formats), a program directory whose "VADA/IoDll" holds the Brask
// test library, and the driver's traces.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codeimage/serial_config_writer.h"
#include "foundation/io_node_access.h"
#include "foundation/type_code.h"
#include "io_built_vmdb.h"
#include "scanner_fixture.h"

namespace velmora::serialio::testing {

// The module-level channels of the Brask test library: "Error code" (UDINT
// 1) and "Scan Time" (UDINT 2).
inline void BraskChannels(tools::IoConfigWriter& io) {
  io.Channel(kTypeUdint, 1, 0, tools::SerialChannelPayload("Error code"));
  io.Channel(kTypeUdint, 2, 0, tools::SerialChannelPayload("Scan Time"));
}

class SerialIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.Install(VELMORA_TEST_IO_DRIVER, kTestDriver);
    std::filesystem::create_directories(layout_.path() / "VADA" / "IoDll");
    layout_.Install(VELMORA_BRASK_TEST_LIBRARY, "VADA/IoDll/braskTest.dll");
  }

  // Builds the VMDB of the tree; the root's private area.
  void* Build(tools::IoConfigWriter& io) {
    tools::CodeImageBuilder image = IoImage();
    image.SetSizing(tools::ValueTable::k8Bit, 4, 3, 0).SetSizing(tools::ValueTable::k32Bit, 8, 7, 0);
    built_ = std::make_unique<IoBuilt>(io.BuildInto(image));
    EXPECT_EQ(built_->result, 0);
    return IoDriverFindByName(built_->vmdb, "Vada_TestIo");
  }
  // The tree's first port. The root first: vmdb() is there once it is built.
  void* BuildPort(tools::IoConfigWriter& io) {
    void* root = Build(io);
    return IoNodeFirstChild(vmdb(), root);
  }
  static tools::IoConfigWriter Tree() {
    tools::IoConfigWriter io;
    io.Driver("Vada_TestIo").Root(1);
    return io;
  }
  Vmdb* vmdb() const { return built_->vmdb; }

  TraceCapture traces_;
  test_plugins::PluginLayout layout_;
  IoHooks hooks_;
  std::unique_ptr<IoBuilt> built_;
};

}  // namespace velmora::serialio::testing
