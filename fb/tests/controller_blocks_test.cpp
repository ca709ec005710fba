// The controller blocks in the running runtime: LEDs, buzzer, clock, rotary
// switch and serial number reach the controller stand-in's recorder and
// settable values, and the restart block starts the restart program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "fb_end_to_end_support.h"
#include "vmasm/vm_assembler.h"

namespace velmora::fb::testing {
namespace {

using tools::ValueTable;

// BOOL 1 TRUE, 2-8 done outputs, 10-17 the serial number; USINT 3 the LED
// selection; INT 1 the switch position, UINT 2 the beep's first argument;
// DINT 1 its second, 2-9 the date and time.
std::vector<uint8_t> ControllerApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Controller").SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 20, 19, 0).SetSizing(ValueTable::k16Bit, 4, 3, 0);
  b.SetSizing(ValueTable::k32Bit, 12, 11, 0).SetSizing(ValueTable::kTime, 2, 1, 0);
  b.AddInitial8(1, 1).AddInitial8(3, 5).AddInitial16(2, 440).AddInitial32(1, 100);
  const uint32_t clock[] = {2026, 12, 4, 17, 10, 20, 30, 0};
  for (uint16_t k = 0; k < 8; ++k) b.AddInitial32(static_cast<uint16_t>(k + 2), clock[k]);
  const char* names[] = {"KOV_GETROTARYID", "KOV_SETLED", "KOV_GETSERIALNO", "KOV_BUZZERBEEP",
                         "KOV_BUZZERSTOP", "KOV_SETLOCALTIM", "KOV_SETSYSTEMTI"};
  for (int16_t k = 0; k < 7; ++k) {
    b.AddFbClass(static_cast<int16_t>(200 + k), 1, names[k]);
    b.AddFbInstance(static_cast<uint16_t>(200 + k), 1);
  }
  tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 2, 9, 9, 1}});
  main.Op("CALLFB", {2, std::vector<int64_t>{1, 3, 1, 3}});
  main.Op("CALLFB", {3, std::vector<int64_t>{1, 10, 8, 4}});
  main.Op("CALLFB", {4, std::vector<int64_t>{1, 2, 1, 5}});
  main.Op("CALLFB", {5, std::vector<int64_t>{1, 6}});
  main.Op("CALLFB", {6, std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 7}});
  main.Op("CALLFB", {7, std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 8}});
  b.AddProgram(main.Op("END").Bytes());
  return b.Build();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ControllerBlocks : public FbApplication {};

TEST_F(ControllerBlocks, ReachTheControllersRecorderAndSettableValues) {
  Install({FB_KOV_DLL});
  const std::filesystem::path log = runtime_.dir() / "calls.log";
  // The runtime inherits the controller's settings from here.
  setenv("KOVSDK_CALL_LOG", log.c_str(), 1);
  setenv("KOVSDK_ROTARY_ID", "7", 1);
  setenv("KOVSDK_SERIAL_NUMBER", "0102A0B0C0D0E0F0", 1);
  Launch(ControllerApplication());
  unsetenv("KOVSDK_CALL_LOG");
  unsetenv("KOVSDK_ROTARY_ID");
  unsetenv("KOVSDK_SERIAL_NUMBER");
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(Eventually([&] { return At<uint8_t>(kTable8Bit, 8) == 1; })) << runtime_.Log();
  for (uint32_t done = 2; done <= 8; ++done) EXPECT_EQ(At<uint8_t>(kTable8Bit, done), 1) << done;
  EXPECT_EQ(Int(1), 7);
  const auto serial = Read(kTable8Bit, 10, 8);
  ASSERT_TRUE(serial);
  EXPECT_EQ(*serial, (std::vector<uint8_t>{0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0}));
  EXPECT_EQ(ReadFile(log),
            "EnableLEDs 5 1\nBuzzerBeep 440 100\nStopBuzzer\nSetLocalTime 2026-12-17 4 10:20:30.000\n"
            "SetSystemTime 2026-12-17 4 10:20:30.000\n");
}

}  // namespace
}  // namespace velmora::fb::testing
