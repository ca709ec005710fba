// Power-on and safe values and the module watchdog, on the clock the card's
// watchdog runs on, which only the test advances.
#include "ao_fixture.h"

namespace kovq::testing {
namespace {

// Bounds the wait for the interrupt thread, which has to be waited for because advancing the
// card's clock does not by itself show that the service is done.
constexpr uint32_t kWaitMs = 10000;

// A test may leave the watchdog enabled, as the base class's TearDown turns it off for kSlot.
class AoWatchdog : public AoCardTest {
 protected:
  // Configures the watchdog with time 10 (count 23: 993.6 ms of the card's
  // clock), lets it trip and waits until the interrupt thread has serviced it.
  void Trip(int32_t recover) {
    ASSERT_EQ(kov_quedd05U_SetModuleWDTConfig(kSlot, 1, 10, recover), 0);
    EXPECT_EQ(sim::Peek(0x700A) & 0x08, 0x08) << "enabled with trigger type 1";
    // Taken before the trip, so that acknowledges from the configuration are not counted among the
    // two awaited.
    const uint32_t acks = sim::Acknowledges(kSlot);
    sim::AdvanceClockMs(900);
    // Without this refresh the second 900 ms would pass the limit of 993.6 ms. With it the count
    // starts again, and the last 100 ms bring it to 1000 ms, just past the limit.
    kov_quedd05U_RefreshModuleWDT(kSlot);
    sim::AdvanceClockMs(900);
    EXPECT_EQ(sim::WatchdogTrips(kSlot), 0u) << "refreshed in time";
    EXPECT_EQ(kov_quedd05U_GetModuleWDTStatus(kSlot), 0);
    sim::AdvanceClockMs(100);
    ASSERT_EQ(sim::WatchdogTrips(kSlot), 1u);
    // The trip disables the slot's interrupt (one acknowledge), then the
    // thread acknowledges after the service.
    ASSERT_TRUE(sim::WaitAcknowledges(kSlot, acks + 2, kWaitMs));
  }
};

TEST_F(AoWatchdog, TheWatchdogTimeBecomesTheCountRegister) {
  // The counts fit the low byte of the time, in steps of 100 ms, divided by 43.2 ms, rounded down
  // and cut to 8 bits. Time 10 gives 23; 300 is cut to 44 and gives 101; 111 gives 256, which is
  // cut to 0.
  for (auto [time, count] : {std::pair{10, 23}, {111, 0}, {300, 101}, {0, 0}, {1, 2}, {54, 125}}) {
    ASSERT_EQ(kov_quedd05U_SetModuleWDTConfig(kSlot, 0, time, 0), 0);
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 4), count) << time;
    EXPECT_EQ(In(kSlot, 15), count) << time;
    EXPECT_EQ(sim::CardMemory(kSlot, 0, 5), static_cast<uint8_t>(time));
  }
  int16_t enable = -1;
  int32_t time = -1, recover = -1;
  // A recover value of 4 reads back as 1: anything but 0 is kept as plain on.
  ASSERT_EQ(kov_quedd05U_SetModuleWDTConfig(kSlot, 0, 300, 4), 0);
  ASSERT_EQ(kov_quedd05U_GetModuleWDTConfig(kSlot, &enable, &time, &recover), 0);
  EXPECT_EQ(enable, 0);
  EXPECT_EQ(time, 300 & 0xFF);
  EXPECT_EQ(recover, 1);
}

TEST_F(AoWatchdog, ATripPutsOutTheSafeValuesAndRefusesWritesUntilReset) {
  ASSERT_EQ(kov_quedd05U_WriteSafe_AO(kSlot, 0, 3, 2.5f), 0);
  EXPECT_TRUE(Sent().empty()) << "a safe value goes to the card's script only";
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 0, 3, -4.0f), 0);
  // 2.5 V of 10 V is code 8192, or 40960 counted from the low end, which gives 40959. The factor
  // is unsigned because the product exceeds a 32-bit int.
  const uint16_t safe_da = static_cast<uint16_t>((65535u * (32768u + 8192u)) >> 16);

  // Recover 0 makes the trip hold: writes give -7 and send nothing until ResetModuleWDT.
  Trip(0);
  EXPECT_EQ(kov_quedd05U_GetModuleWDTStatus(kSlot), 1);
  EXPECT_EQ(sim::CardChannel(kSlot, 0).da, safe_da) << "the card ran its safe script";
  EXPECT_EQ(sim::CardMemory(kSlot, 0, 2), 0) << "the trip clears the stored enable";
  EXPECT_EQ(In(kSlot, 17), 0);
  EXPECT_EQ(sim::Peek(0x700A) & 0x08, 0);

  sim::ClearCardCommands(kSlot);
  EXPECT_EQ(kov_quedd05U_WriteAO(kSlot, 0, 3, 1.0f), -7);
  EXPECT_EQ(kov_quedd05U_WriteAOHex(kSlot, 0, 3, 1), -7);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(kov_quedd05U_GetModuleLastOutputStatus(kSlot), 2);

  EXPECT_EQ(kov_quedd05U_ProcessSafeValue(kSlot), 8);
  int16_t range = -1;
  // The read-back is now the safe value, no longer the -4 V written before the trip.
  EXPECT_FLOAT_EQ(Value(0, &range), 2.5f);
  EXPECT_EQ(range, 3);

  ASSERT_EQ(kov_quedd05U_ResetModuleWDT(kSlot), 0);
  EXPECT_EQ(kov_quedd05U_WriteAO(kSlot, 0, 3, 1.0f), 0);
  EXPECT_EQ(kov_quedd05U_GetModuleLastOutputStatus(kSlot), 3);
}

TEST_F(AoWatchdog, RecoverOnWriteResetsTheTripAndWrites) {
  Trip(1);
  EXPECT_EQ(kov_quedd05U_GetModuleWDTStatus(kSlot), 1);
  // With recover 1 the write itself clears the trip, with no reset call. 5 V of range 1 is code
  // 32768, and so converter code 32767.
  EXPECT_EQ(kov_quedd05U_WriteAO(kSlot, 1, 1, 5.0f), 0);
  EXPECT_EQ(kov_quedd05U_GetModuleWDTStatus(kSlot), 0);
  EXPECT_EQ(sim::CardChannel(kSlot, 1).da, 32767);
}

TEST_F(AoWatchdog, InitAfterATripTakesTheSafeValuesAsTheOutput) {
  ASSERT_EQ(kov_quedd05U_WriteSafeHex_AO(kSlot, 4, 1, 0x4000), 0);
  Trip(0);
  EXPECT_EQ(sim::CardMemory(kSlot, 0, 1), 2) << "the card put out its safe values";
  // Init finds state 2 and takes over what the card put out: 0x4000 went out as 0x3FFF, so the
  // code computed back may be one off. The safe value is compared with Code(4) exactly, since Init
  // gives both the same code.
  ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
  // Back from the DA code through the inverse conversion: within one code.
  EXPECT_NEAR(Code(4), 0x4000, 1);
  int16_t range = -1, code = 0;
  kov_quedd05U_ReadSafeHex_AO(kSlot, 4, &range, &code);
  EXPECT_EQ(code, Code(4));
  EXPECT_EQ(range, 1);
}

TEST_F(AoWatchdog, FixedPowerOnValuesComeBackAtPowerUp) {
  ASSERT_EQ(kov_quedd05U_SetPowerOnEnStatus(kSlot, 1), 0);
  ASSERT_EQ(kov_quedd05U_WritePowerOn_AO(kSlot, 6, 1, 5.0f), 0);
  // 9 V is written last so that the 5 V after the power cycle can only come from the power-on
  // value.
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 6, 1, 9.0f), 0);
  sim::PowerCycleCard(kSlot);
  EXPECT_EQ(sim::CardChannel(kSlot, 6).da, 32767) << "5 V of 0-10 V from script area 1";
  EXPECT_TRUE(sim::CardChannel(kSlot, 6).on);
  ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
  EXPECT_NEAR(Value(6), 5.0f, 0.001f);
  float power_on = 0.0f;
  int16_t range = -1;
  kov_quedd05U_ReadPowerOn_AO(kSlot, 6, &range, &power_on);
  EXPECT_FLOAT_EQ(power_on, Value(6));
  EXPECT_EQ(range, 1);
}

TEST_F(AoWatchdog, PowerOnValuesFollowingTheOutputKeepTheLastOutput) {
  ASSERT_EQ(kov_quedd05U_SetPowerOnEnStatus(kSlot, 2), 0);
  int16_t status = 0;
  kov_quedd05U_GetPowerOnEnStatus(kSlot, &status);
  EXPECT_EQ(status, 2);
  for (int32_t channel = 0; channel < 8; ++channel) {
    int16_t range = -1;
    EXPECT_FLOAT_EQ(Value(channel, &range), 0.0f);
    EXPECT_EQ(range, 3);
  }
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 1, 3, 5.0f), 0);
  sim::ClearCardCommands(kSlot);
  ASSERT_EQ(kov_quedd05U_WriteAO(kSlot, 1, 3, 7.5f), 0);
  // The switch to status 2 and the 5 V write left channel 1 in range 3, so 7.5 V needs no control
  // words. The power-on value follows each such write.
  EXPECT_EQ(Sent().size(), 1u) << "an unchanged range sends the data word only";
  EXPECT_EQ(sim::CardMemory(kSlot, 0, 0), 0x62);
  float power_on = 0.0f;
  int16_t range = -1;
  kov_quedd05U_ReadPowerOn_AO(kSlot, 1, &range, &power_on);
  EXPECT_NEAR(power_on, 7.5f, 0.001f);

  sim::PowerCycleCard(kSlot);
  // 7.5 V of 10 V is code 24576, or 57344 from the low end, which gives 57343.
  const uint16_t da = static_cast<uint16_t>((65535u * (32768u + 24576u)) >> 16);
  EXPECT_EQ(sim::CardChannel(kSlot, 1).da, da) << "script area 4 ran";
  ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
  EXPECT_NEAR(Value(1), 7.5f, 0.001f);
  kov_quedd05U_GetPowerOnEnStatus(kSlot, &status);
  EXPECT_EQ(status, 2);

  // A power failure between the two copies leaves area 3 complete.
  sim::SetCardMemory(kSlot, 0, 0, 0x22);
  // With 0x22 in place of 0x62 the power-up takes area 3 instead of area 4. The same converter
  // code shows that both areas hold the last output.
  sim::PowerCycleCard(kSlot);
  EXPECT_EQ(sim::CardChannel(kSlot, 1).da, da) << "script area 3 ran";
}

TEST_F(AoWatchdog, AWatchdogOnASlotThatIsNoInterruptSlotConfiguresTheCardOnly) {
  sim::InsertAoCard(0, {});
  Calibrate(0, 65535, 0);
  ASSERT_EQ(kov_quedd05U_Init(0), 0);
  // Cleared so that the error checked below must come from the configuration, which succeeds and
  // still reports the invalid interrupt slot.
  kov_ClearLastError();
  ASSERT_EQ(kov_quedd05U_SetModuleWDTConfig(0, 1, 10, 0), 0);
  EXPECT_EQ(kov_GetLastError(), 65544u);
  EXPECT_EQ(sim::CardMemory(0, 0, 2), 1);
  EXPECT_EQ(In(0, 15), 23);
  // TearDown covers kSlot only, so the watchdog of slot 0 is turned off here.
  kov_quedd05U_SetModuleWDTConfig(0, 0, 10, 0);
}

}  // namespace
}  // namespace kovq::testing
