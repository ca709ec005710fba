// The slot I/O driver in the running program: the runtime runs as its own
// process on a simulated backplane that this test shares with it, moves the
// inputs of a "Q09" through its application to the outputs of a "Q06", and
// the analog and digital values of a "Q02H" and a "Q04" to a "Q05U" and the
// "Q04", and shows a card pulled and put back on its status channels, which
// the test reads as a workbench does.
#include <sys/socket.h>

#include <bit>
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
#include "kovquedd/quedd04_registers.h"
#include "kovquedd/quedd05_registers.h"
#include "kovquedd/quedd_ai_registers.h"
#include "kovsdk/kovsdk_backplane.h"
#include "kovsdk/kovsdk_sim.h"
#include "slotio_fixture.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora::vada::testing {
namespace {

namespace fs = std::filesystem;

// The status channels of the first card: present, model and state.
constexpr uint16_t kPresent = 40;   // BOOL of the status channel 0x400
constexpr uint16_t kModel = 1;      // STRING (15) of 0x401, first in the STRING area
constexpr uint16_t kState = 1;      // UDINT of 0x402

// An application of one program on a 10 ms cycle.
tools::CodeImageBuilder Application(const tools::VmAssembler& program) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("SlotCopy").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k8Bit, 48, 47, 0);
  b.SetSizing(tools::ValueTable::k32Bit, 8, 7, 0).SetSizing(tools::ValueTable::kString, 2, 1, 0).AddStringSize(15);
  b.AddProgram(program.Bytes());
  b.AddProgramList("@@C", {1});
  return b;
}

void StatusChannels(tools::IoConfigWriter& io) {
  io.Channel(kTypeBool, kPresent, 0, SlotChannelPayload(0x400));
  io.Channel(kTypeString, kModel, 0, SlotChannelPayload(0x401));
  io.Channel(kTypeUdint, kState, 0, SlotChannelPayload(0x402));
}

// BOOL 1-16 are the Q09's inputs, BOOL 17-32 the Q06's outputs; the program
// copies each input to the output sixteen places on.
std::vector<uint8_t> CopyApplication() {
  tools::VmAssembler program;
  for (int i = 1; i <= 16; ++i) program.Op("MOV.BOOL", {16 + i, i});
  program.Op("END");
  tools::CodeImageBuilder b = Application(program);
  tools::IoConfigWriter io;
  io.Driver("Vada_SlotIo").Root(1).Group();
  io.SubGroup(SlotModulePayload(1, "quedd", SlotModuleId(0xA0090000), "Q09"));
  for (uint16_t i = 0; i < 16; ++i) io.Channel(kTypeBool, static_cast<uint16_t>(1 + i), 0, SlotChannelPayload(i));
  StatusChannels(io);
  io.SubGroup(SlotModulePayload(2, "quedd", SlotModuleId(0xA0060000), "Q06"));
  for (uint16_t i = 0; i < 16; ++i) io.Channel(kTypeBool, static_cast<uint16_t>(17 + i), 0, SlotChannelPayload(0x100 + i));
  return io.BuildInto(b.SetExtensionLevel(25));
}

// 32-bit variables of the analog application.
constexpr uint16_t kQ02HValue = 2;  // REAL, Q02H channel 0 in engineering form
constexpr uint16_t kQ02HRaw = 3;    // DINT, Q02H channel 1 raw

// The Q02H's engineering and raw inputs go to the Q05U's outputs 0 and 1, the
// Q04's digital input 0 to its digital output 1 and its raw analog input 3 to
// its raw analog output 0; the Q02H has the status channels.
std::vector<uint8_t> AnalogApplication() {
  tools::VmAssembler program;
  program.Op("MOV.REAL", {4, kQ02HValue}).Op("MOV.DINT", {5, kQ02HRaw});
  program.Op("MOV.BOOL", {3, 2}).Op("MOV.DINT", {7, 6}).Op("END");
  tools::CodeImageBuilder b = Application(program);
  tools::IoConfigWriter io;
  io.Driver("Vada_SlotIo").Root(1).Group();
  io.SubGroup(SlotModulePayload(1, "quedd", SlotModuleId(0xA0020000), "Q02H"));
  io.Channel(kTypeReal, kQ02HValue, 0, SlotChannelPayload(0x200, R"({"rt": "+/-10V", "vf": "EU"})"));
  io.Channel(kTypeDint, kQ02HRaw, 0, SlotChannelPayload(0x201, R"({"rt": "+/-5V", "vf": "ADC"})"));
  StatusChannels(io);
  io.SubGroup(SlotModulePayload(2, "quedd", SlotModuleId(0xA0040000), "Q04"));
  io.Channel(kTypeBool, 2, 0, SlotChannelPayload(0x000));
  io.Channel(kTypeBool, 3, 0, SlotChannelPayload(0x101));
  io.Channel(kTypeDint, 6, 0, SlotChannelPayload(0x203, R"({"rt": "+/-10V", "vf": "ADC"})"));
  io.Channel(kTypeDint, 7, 0, SlotChannelPayload(0x300, R"({"rt": "+/-10V", "vf": "ADC"})"));
  io.SubGroup(SlotModulePayload(3, "quedd", SlotModuleId(0xA0055500), "Q05U"));
  io.Channel(kTypeReal, 4, 0, SlotChannelPayload(0x300, R"({"rt": "0~10V", "vf": "EU"})"));
  io.Channel(kTypeDint, 5, 0, SlotChannelPayload(0x301, R"({"rt": "0~10V", "vf": "ADC"})"));
  return io.BuildInto(b.SetExtensionLevel(25));
}

class RuntimeSlotIoTest : public ::testing::Test {
 protected:
  // Starts the runtime on the application over a backplane of the cards,
  // the backplane both processes map: this one and the runtime it starts.
  // `prepare` sets the field side before the runtime starts.
  void Start(const std::vector<uint8_t>& image, const std::string& cards, const std::function<void()>& prepare) {
    const fs::path& dir = runtime_.dir();
    fs::create_directories(dir / "VADA");
    fs::copy_file(VELMORA_SLOTIO_DRIVER, dir / "VADA" / "Vada_SlotIo.dll");
    runtime_.WriteFile("j8.cod", image);

    std::ofstream(dir / "backplane.txt") << "length 9\n" << cards;
    const char* saved = std::getenv("KOVSDK_BACKPLANE");
    saved_backplane_ = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    setenv("KOVSDK_BACKPLANE", (dir / "backplane.txt").c_str(), 1);
    kovsim_Reload();
    prepare();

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
  std::optional<uint32_t> Word(uint16_t index) {
    const auto bytes = Read(kTable32Bit, 4u * index, 4);
    if (!bytes) return std::nullopt;
    return (*bytes)[0] | (*bytes)[1] << 8 | (*bytes)[2] << 16 | static_cast<uint32_t>((*bytes)[3]) << 24;
  }
  // "present model state" of the first card's status channels, or "" while
  // unreadable.
  std::string Status() {
    const auto present = Read(kTable8Bit, kPresent, 1);
    const auto model = Read(kTableStringArea, 0, 18);
    const auto state = Word(kState);
    if (!present || !model || !state) return "";
    return std::to_string((*present)[0]) + " " + std::string(model->begin() + 2, model->begin() + 2 + (*model)[1]) +
           " " + std::to_string(*state);
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
  std::optional<std::string> saved_backplane_;
};

TEST_F(RuntimeSlotIoTest, InputsReachOutputsThroughTheApplicationAndAPulledCardShows) {
  ASSERT_NO_FATAL_FAILURE(Start(CopyApplication(), "slot 1 Q09\nslot 2 Q06\n", [] { kovsim_SetInputs(1, 0); }));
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

TEST_F(RuntimeSlotIoTest, AnalogValuesMoveBothWaysAndAFailedReadLatchesUntilTheCardIsPutBack) {
  ASSERT_NO_FATAL_FAILURE(Start(AnalogApplication(), "slot 1 Q02H\nslot 2 Q04\nslot 3 Q05U\n", [] {
    kovquedd::SetAiValue(1, 0, 5.0f);
    kovquedd::SetAiRaw(1, 1, 1234);
    kovquedd04::SetInputs(2, 1);
    kovquedd::SetAiRaw(2, 3, -300);
  }));
  ASSERT_TRUE(WaitFor([&] { return Status() == "1 Q02H 0"; })) << Status();
  EXPECT_TRUE(WaitFor([&] { return Word(kQ02HValue) == std::bit_cast<uint32_t>(5.0f); }));
  EXPECT_TRUE(WaitFor([&] { return Word(kQ02HRaw) == 1234u; }));
  EXPECT_TRUE(WaitFor([] { return kovquedd05::Output(3, 0).value == 5.0f && kovquedd05::Output(3, 1).raw == 1234; }));
  EXPECT_EQ(kovquedd05::Output(3, 0).raw, 32768) << "5 V of 0-10 V";
  EXPECT_TRUE(WaitFor([] { return kovquedd04::Outputs(2) == 2u; }));
  EXPECT_TRUE(WaitFor([] { return static_cast<int16_t>(kovquedd04::Output(2, 0).raw) == -300; }));

  kovsim_FailNext("kov_quedd02HW_ReadAI", 1, 1, -2);
  EXPECT_TRUE(WaitFor([&] { return Status() == "1 Q02H 259"; })) << Status();
  kovquedd::SetAiValue(1, 0, 7.5f);
  kovsim_ClearCallLog();
  ASSERT_TRUE(WaitFor([] { return kovsim_CallCount("kov_GetModuleName", 1) >= 3; })) << "three cycles";
  EXPECT_EQ(kovsim_CallCount("kov_quedd02HW_ReadAI", 1), 0u) << "latched";
  EXPECT_EQ(Status(), "1 Q02H 259");
  EXPECT_EQ(kovquedd05::Output(3, 0).value, 5.0f);

  kovsim_PullCard(1);
  EXPECT_TRUE(WaitFor([&] { return Status() == "0  1"; })) << Status();
  kovsim_PutBackCard(1);
  EXPECT_TRUE(WaitFor([&] { return Status() == "1 Q02H 0"; })) << Status();
  EXPECT_TRUE(WaitFor([] { return kovquedd05::Output(3, 0).value == 7.5f; }));
}

}  // namespace
}  // namespace velmora::vada::testing
