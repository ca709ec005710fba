#pragma once
// Controls of the simulated platform behind kovwin.h, for tests: the device
// identifier the HAL answers, the "MVO1:" device, plain register bytes, the
// PCI configuration dwords behind ports 0xCF8 and 0xCFC, the backplane's
// interrupt source, analog-output cards in slots, and the clock the cards'
// module watchdogs run on, which only the test advances.
//
// The register space is one array of bytes, reached at the same offsets by
// port I/O and through the mapped register window. Devices own parts of it:
// the PCI configuration ports 0xCF8-0xCFF, the backplane's acknowledge and
// end-of-interrupt registers, and the 2048-byte window of each slot that
// holds a card (8192 + 2048 x slot).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kovwindow/kovwin.h"

namespace kovwin::sim {

// Back to the starting state: the platform of the setting KOVWIN_PLATFORM
// (default 3), a mappable "MVO1:", a zeroed register space with a backplane
// of seven slots, no cards, no PCI dwords, empty logs, clock 0. Windows that
// were mapped stay mapped.
KOVWIN_API void Reset();

// The device identifier record the HAL answers from now on: the record of
// platform type 1 to 4, or for -1 a failing control.
KOVWIN_API void SetPlatform(int type);
// Answers this record as it stands (for records no platform has).
KOVWIN_API void SetDeviceRecord(const std::vector<uint8_t>& record);
// The platform type that the setting KOVWIN_PLATFORM chooses (default 3).
KOVWIN_API int ConfiguredPlatform();

// Failures of the "MVO1:" device: it cannot be opened, or one control fails.
KOVWIN_API void SetDeviceFailures(bool open, bool register_window, bool sram_window);
// The bases the two controls hand out.
constexpr uint32_t kRegisterWindowBase = 0x40000000;
constexpr uint32_t kSramWindowBase = 0x50000000;
constexpr uint32_t kRegisterSpaceSize = 0x100000;
constexpr uint32_t kSramSize = 0x10000;

// Register bytes as they lie, without the devices' hooks.
KOVWIN_API uint8_t Peek(uint32_t offset);
KOVWIN_API void Poke(uint32_t offset, uint8_t value);
KOVWIN_API uint8_t PeekSram(uint32_t offset);

// Every byte written to the register space, oldest first (the last 65536).
struct Write {
  uint32_t offset;
  uint8_t value;
};
KOVWIN_API std::vector<Write> Writes();
// The writes to one register, oldest first.
KOVWIN_API std::vector<uint8_t> WritesTo(uint32_t offset);
KOVWIN_API void ClearWrites();
// Byte accesses of the register space (reads and writes) since Reset.
KOVWIN_API uint64_t Accesses();

// The configuration dword of a PCI configuration address (bit 31 set, the
// two low bits clear); 0 for one never set.
KOVWIN_API void SetPciDword(uint32_t address, uint32_t value);
KOVWIN_API uint32_t PciDword(uint32_t address);

// The backplane's interrupt source: raises the slot's interrupt when the
// slot's bit is set in 0x7022 and in one of the mask registers 0x7008,
// 0x700A, 0x700C, by setting the slot's named event "KOV_EVENT_SLOT<n>".
// False when the interrupt is not enabled or no event of that name exists.
KOVWIN_API bool RaiseSlotInterrupt(uint32_t slot);
// Acknowledges of the slot: writes of its bit to 0x7009, 0x700B or 0x700D.
KOVWIN_API uint32_t Acknowledges(uint32_t slot);
// Waits until the slot has had at least `count` acknowledges; false when
// `timeout_ms` of real time passed first.
KOVWIN_API bool WaitAcknowledges(uint32_t slot, uint32_t count, uint32_t timeout_ms);

// An analog-output card in a slot (0 to 31): it answers 5 in register 0,
// its variant in register 4 and its firmware version in register 19, keeps
// 32 areas of 256 bytes of card memory (in the file when one is named, kept
// across power cycles and cards), runs the command words written to
// registers 3, 2, 1 on its converters, and runs its power-on script when it
// powers up and its safe-value script when its module watchdog trips.
struct AoCardSetup {
  uint8_t variant = 0x80;   // 0x80 eight channels, 0xC0 four
  uint8_t firmware = 2;
  std::string memory_file;  // empty: memory of the card only, zeroed
  uint32_t busy_reads = 0;  // status reads that show busy after each command
};
KOVWIN_API void InsertAoCard(uint32_t slot, const AoCardSetup& setup);
KOVWIN_API void RemoveCard(uint32_t slot);
// Power off and on: the card reloads its memory and runs the power-on
// script its memory chooses (area 0 address 0: 0x11 area 1, 0x22 area 3,
// 0x62 area 4; a card whose memory was never prepared runs none and comes
// up in state 0).
KOVWIN_API void PowerCycleCard(uint32_t slot);

using CommandWord = std::array<uint8_t, 3>;
// The command words the card received on its registers, oldest first.
KOVWIN_API std::vector<CommandWord> CardCommands(uint32_t slot);
KOVWIN_API void ClearCardCommands(uint32_t slot);

// One converter channel as the card drives it.
struct ConverterChannel {
  uint8_t range = 0;     // the converter's range code
  uint16_t da = 0;       // DA code
  bool on = false;
};
KOVWIN_API ConverterChannel CardChannel(uint32_t slot, uint32_t channel);
// Card memory, and the card state of status bits 2 and 3 (0 to 3).
KOVWIN_API uint8_t CardMemory(uint32_t slot, uint32_t area, uint32_t address);
KOVWIN_API void SetCardMemory(uint32_t slot, uint32_t area, uint32_t address, uint8_t value);
KOVWIN_API uint8_t CardState(uint32_t slot);
KOVWIN_API void SetCardState(uint32_t slot, uint8_t state);
// Trips of the card's module watchdog since it was inserted.
KOVWIN_API uint32_t WatchdogTrips(uint32_t slot);

// The cards' clock: a module watchdog armed with count n (register 15) and
// refreshed (0x55 to register 18) while its enable (card memory area 0
// address 2) is set trips n x 43.2 ms after the last refresh. The clock
// stands still until advanced.
KOVWIN_API void AdvanceClockMs(uint32_t milliseconds);

}  // namespace kovwin::sim
