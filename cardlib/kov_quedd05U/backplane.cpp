// Backplane registers: slot count, identifier, DIP switch, slot selection,
// reset, EEPROM write protection; and the functions these controllers lack.
#include <atomic>
#include <cstdio>

#include "slot_library.h"

namespace kovq {
namespace {

// Turns the backplane's registers into plain calls, reaching them through Read8 and Write8. Each
// call stands alone; the one state kept between calls is the EEPROM control shadow. Functions
// these controllers lack only set the thread's last error to kErrorNotSupported, and those with a
// result also return 0.
constexpr uint32_t kBackplaneId = 0x7000, kDipSwitch = 0x7001, kSlotSelect = 0x7002, kEndOfInterrupt = 0x7003;
constexpr uint32_t kRetrigger = 0x7006, kCommonEnable = 0x7022;
constexpr uint32_t kSlotCountPort = 0x7023, kSlotCountMapped = 0x7065;
constexpr uint32_t kMaskRegisters[] = {0x7008, 0x700A, 0x700C};
constexpr uint32_t kAcknowledgeRegisters[] = {0x7009, 0x700B, 0x700D};
constexpr uint32_t kEepromControl = 0xD800;
constexpr uint8_t kEepromWriteProtect = 0x02;

// Slot count of the mapped backplane's three count bits.
constexpr uint32_t kMappedSlotCount[8] = {0, 1, 2, 3, 1, 5, 3, 7};

// Last value meant for the EEPROM control register, which is never read back here. It starts at 0,
// with the protect bit clear.
std::atomic<uint8_t> eeprom_shadow{0};

}  // namespace
}  // namespace kovq

using namespace kovq;

extern "C" {

// The mapped count sits in bits 4 to 6, so 0x50 gives index 5 and 5 slots. The port count sits in
// bits 0 to 2 and is one too high except at 0 and 7, so 4 means 3 slots.
uint32_t kov_GetSlotCount(void) {
  if (MappedMode()) return kMappedSlotCount[(Read8(kSlotCountMapped) >> 4) & 7];
  const uint32_t v = Read8(kSlotCountPort) & 7u;
  return v == 7 ? 7 : v == 0 ? 0 : v - 1;
}

void kov_GetBackplaneID(char* text) {
  if (text != nullptr) std::snprintf(text, 16, "1.0.%d.0", Read8(kBackplaneId));
}

// The switch bits read inverted: a register value of 0xFE returns 0x01.
uint8_t kov_GetDIPSwitch(void) { return static_cast<uint8_t>(~Read8(kDipSwitch)); }

void kov_ChangeSlot(uint32_t slot) {
  // The select lines are active low: slot 3 gives bit 0x08 and writes 0xF7, and no selection
  // writes 0xFF.
  const auto n = static_cast<uint8_t>(slot);
  const auto bit = static_cast<uint8_t>(n < 8 ? 1u << n : 0);  // slot 8 and above select none
  Write8(kSlotSelect, static_cast<uint8_t>(0xFF & ~bit));
}

void kov_EnableRetrigger(uint8_t value) { Write8(kRetrigger, value); }
void kov_EOI(void) { Write8(kEndOfInterrupt, 0xFF); }

void kov_ResetBackplane(void) {
  // Masks and the common enable go to 0 before the acknowledges, so pending interrupts are cleared
  // with their sources already disabled.
  for (uint32_t reg : kMaskRegisters) Write8(reg, 0);
  Write8(kCommonEnable, 0);
  for (uint32_t reg : kAcknowledgeRegisters) Write8(reg, 0xFF);
  Write8(kEndOfInterrupt, 0xFF);
  Write8(kDipSwitch, 0xFF);
}

void kov_ResetSystemToDefault(void) { kov_ResetBackplane(); }

void kov_EnableRisingEdgeIRQ(uint32_t) { kov_SetLastError(kErrorNotSupported); }
void kov_ClearRisingEdgeIRQ(uint32_t) { kov_SetLastError(kErrorNotSupported); }

int32_t kov_GetRisingEdgeEnableStatus(uint32_t) {
  kov_SetLastError(kErrorNotSupported);
  return 0;
}

int32_t kov_GetRisingEdgeIRQStatus(uint32_t) {
  kov_SetLastError(kErrorNotSupported);
  return 0;
}

void kov_EnableEEPROM(uint8_t enable) {
  // The atomic fetch returns the value before the change, so the same mask is applied again to get
  // the byte to write. Enabling clears bit 0x02, disabling sets it, and the other bits stay.
  const uint8_t shadow = enable != 0 ? eeprom_shadow.fetch_and(static_cast<uint8_t>(~kEepromWriteProtect)) &
                                           static_cast<uint8_t>(~kEepromWriteProtect)
                                     : eeprom_shadow.fetch_or(kEepromWriteProtect) | kEepromWriteProtect;
  Write8(kEepromControl, shadow);
}

void _kov_refresh_screen(void) { kov_SetLastError(kErrorNotSupported); }

}  // extern "C"
