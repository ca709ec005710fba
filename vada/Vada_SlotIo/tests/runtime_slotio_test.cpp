// The slot I/O driver in the running program: the runtime runs as its own
// process on a simulated backplane that this test shares with it, moves the
// inputs of a "Q09" through its application to the outputs of a "Q06", and
// shows the "Q09" pulled and put back on its status channels, which the test
// reads as a workbench does.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "kovsdk/kovsdk_backplane.h"
#include "kovsdk/kovsdk_sim.h"
#include "slotio_fixture.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora::vada::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kPresent = 40;   // BOOL of the Q09's status channel 0x400
constexpr uint16_t kModel = 1;      // STRING (15) of 0x401, first in the STRING area
constexpr uint16_t kState = 1;      // UDINT of 0x402

// BOOL 1-16 are the Q09's inputs, BOOL 17-32 the Q06's outputs; the program
// copies each input to the output sixteen places on.
std::vector<uint8_t> CopyApplication() {
  tools::VmAssembler program;
  for (int i = 1; i <= 16; ++i) program.Op("MOV.BOOL", {16 + i, i});
  program.Op("END");
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("SlotCopy").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k8Bit, 48, 47, 0);
  b.SetSizing(tools::ValueTable::k32Bit, 4, 3, 0).SetSizing(tools::ValueTable::kString, 2, 1, 0).AddStringSize(15);
  b.AddProgram(program.Bytes());
  b.AddProgramList("@@C", {1});
  tools::IoConfigWriter io;
  io.Driver("Vada_SlotIo").Root(1).Group();
  io.SubGroup(SlotModulePayload(1, "quedd", SlotModuleId(0xA0090000), "Q09"));
  for (uint16_t i = 0; i < 16; ++i) io.Channel(kTypeBool, static_cast<uint16_t>(1 + i), 0, SlotChannelPayload(i));
  io.Channel(kTypeBool, kPresent, 0, SlotChannelPayload(0x400));
  io.Channel(kTypeString, kModel, 0, SlotChannelPayload(0x401));
  io.Channel(kTypeUdint, kState, 0, SlotChannelPayload(0x402));
  io.SubGroup(SlotModulePayload(2, "quedd", SlotModuleId(0xA0060000), "Q06"));
  for (uint16_t i = 0; i < 16; ++i) io.Channel(kTypeBool, static_cast<uint16_t>(17 + i), 0, SlotChannelPayload(0x100 + i));
  return io.BuildInto(b.SetExtensionLevel(25));
}

class RuntimeSlotIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& dir = runtime_.dir();
    fs::create_directories(dir / "VADA");
    fs::copy_file(VELMORA_SLOTIO_DRIVER, dir / "VADA" / "Vada_SlotIo.dll");
    runtime_.WriteFile("j8.cod", CopyApplication());

    // The backplane both processes map: this one and the runtime it starts.
    std::ofstream(dir / "backplane.txt") << "length 9\nslot 1 Q09\nslot 2 Q06\n";
    const char* saved = std::getenv("KOVSDK_BACKPLANE");
    saved_backplane_ = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    setenv("KOVSDK_BACKPLANE", (dir / "backplane.txt").c_str(), 1);
    kovsim_Reload();
    kovsim_SetInputs(1, 0);

    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    ASSERT_TRUE(workbench_.Connect(runtime_.workbench_port(), std::chrono::milliseconds(1000)));
  }
  void TearDown() override {
    workbench_.Close();
    runtime_.Stop();
    kovsim_Reload();
    if (saved_backplane_) {
      setenv("KOVSDK_BACKPLANE", saved_backplane_->c_str(), 1);
    } else {
      unsetenv("KOVSDK_BACKPLANE");
    }
  }

  // Waits at most 10 s for the condition.
  static bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // Bytes of a VMDB table of the running application, as the workbench reads them.
  std::optional<std::vector<uint8_t>> Read(uint8_t table, uint32_t offset, uint16_t length) {
    const auto reply = workbench_.Extended(wbclient::MemoryReadFrame(1, table, offset, length, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 8u + length || reply->data[0] != 0) return std::nullopt;
    return std::vector<uint8_t>(reply->data.begin() + 8, reply->data.end());
  }
  // "present model state" of the Q09's status channels, or "" while unreadable.
  std::string Status() {
    const auto present = Read(kTable8Bit, kPresent, 1);
    const auto model = Read(kTableStringArea, 0, 18);
    const auto state = Read(kTable32Bit, 4 * kState, 4);
    if (!present || !model || !state) return "";
    const uint32_t value = (*state)[0] | (*state)[1] << 8 | (*state)[2] << 16 | static_cast<uint32_t>((*state)[3]) << 24;
    return std::to_string((*present)[0]) + " " + std::string(model->begin() + 2, model->begin() + 2 + (*model)[1]) +
           " " + std::to_string(value);
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
  std::optional<std::string> saved_backplane_;
};

TEST_F(RuntimeSlotIoTest, InputsReachOutputsThroughTheApplicationAndAPulledCardShows) {
  ASSERT_TRUE(WaitFor([&] { return Status() == "1 Q09 0"; })) << Status();
  kovsim_SetInputs(1, 0xA55A);
  EXPECT_TRUE(WaitFor([] { return kovsim_GetOutputs(2) == 0xA55Au; })) << std::hex << kovsim_GetOutputs(2);

  kovsim_PullCard(1);
  EXPECT_TRUE(WaitFor([&] { return Status() == "0  1"; })) << Status();
  kovsim_SetInputs(1, 0x0F0F);
  kovsim_ClearCallLog();
  ASSERT_TRUE(WaitFor([] { return kovsim_CallCount("kov_GetModuleName", 1) >= 3; })) << "three cycles";
  EXPECT_EQ(kovsim_CallCount("kov_ReadDI", 1), 0u) << "a pulled card is only checked";
  EXPECT_EQ(kovsim_GetOutputs(2), 0xA55Au);

  kovsim_PutBackCard(1);
  EXPECT_TRUE(WaitFor([&] { return Status() == "1 Q09 0"; })) << Status();
  EXPECT_TRUE(WaitFor([] { return kovsim_GetOutputs(2) == 0x0F0Fu; })) << std::hex << kovsim_GetOutputs(2);
}

}  // namespace
}  // namespace velmora::vada::testing
