#pragma once
// An analog-output card in a slot of the simulated platform, calibrated with
// gain 65535 and offset 0 on every channel and range unless a test says
// otherwise, and initialised.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "slot_fixture.h"

namespace kovq::testing {

constexpr int32_t kSlot = 3;  // an interrupt slot of the seven-slot backplane

using Commands = std::vector<sim::CommandWord>;

inline void Calibrate(uint32_t slot, uint16_t gain, int16_t offset) {
  for (uint32_t i = 0; i < 48; ++i) {
    sim::SetCardMemory(slot, 5, 2 * i, static_cast<uint8_t>(gain >> 8));
    sim::SetCardMemory(slot, 5, 2 * i + 1, static_cast<uint8_t>(gain));
    sim::SetCardMemory(slot, 5, 2 * i + 128, static_cast<uint8_t>(static_cast<uint16_t>(offset) >> 8));
    sim::SetCardMemory(slot, 5, 2 * i + 129, static_cast<uint8_t>(offset));
  }
}

inline sim::AoCardSetup CardSetup(uint8_t variant = 0x80, uint8_t firmware = 2, uint32_t busy_reads = 0,
                                  std::string memory_file = {}) {
  sim::AoCardSetup setup;
  setup.variant = variant;
  setup.firmware = firmware;
  setup.busy_reads = busy_reads;
  setup.memory_file = std::move(memory_file);
  return setup;
}

class AoCardTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    Insert({});
  }
  void TearDown() override { kov_quedd05U_SetModuleWDTConfig(kSlot, 0, 0, 0); }

  // A fresh card, calibrated and initialised; the commands of the
  // initialisation are cleared.
  void Insert(const sim::AoCardSetup& setup, uint16_t gain = 65535, int16_t offset = 0) {
    sim::InsertAoCard(kSlot, setup);
    Calibrate(kSlot, gain, offset);
    ASSERT_EQ(kov_quedd05U_Init(kSlot), 0);
    sim::ClearCardCommands(kSlot);
  }

  static Commands Sent() { return sim::CardCommands(kSlot); }
  static int16_t Code(int32_t channel) {
    int16_t range = -1, code = 0;
    kov_quedd05U_ReadAOHex(kSlot, channel, &range, &code);
    return code;
  }
  static float Value(int32_t channel, int16_t* range = nullptr) {
    int16_t r = -1;
    float value = -999.0f;
    kov_quedd05U_ReadAO(kSlot, channel, range != nullptr ? range : &r, &value);
    return value;
  }
};

}  // namespace kovq::testing
