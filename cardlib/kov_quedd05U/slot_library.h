#pragma once
// What every part of the slot card library stands on: the register accessor
// of the access mode found at load, the slot windows and the calling thread's
// last error. Internal to the library.
#include <cstdint>

#include "kov_quedd05U.h"

namespace kovq {

// The platform type found at load (-1 until found); type 4 reaches the
// registers through the mapped window, every other type by port I/O.
int32_t PlatformType();
bool MappedMode();

// The one accessor of the register space: the x86 port of that number, or
// the byte at window base + offset. Without a mapped window a read gives 0
// and a write is dropped.
uint8_t Read8(uint32_t offset);
void Write8(uint32_t offset, uint8_t value);
uint16_t Read16(uint32_t offset);
void Write16(uint32_t offset, uint16_t value);

constexpr uint32_t SlotOffset(uint8_t slot) { return 8192 + 2048u * slot; }

// Error codes the library sets itself.
constexpr uint32_t kErrorSlotRegistered = 65537;
constexpr uint32_t kErrorSlotNotRegistered = 65538;
constexpr uint32_t kErrorNotSupported = 65542;
constexpr uint32_t kErrorInvalidSlot = 65544;
constexpr uint32_t kErrorRegisteredElsewhere = 65545;
constexpr uint32_t kErrorCreateEvent = 77825;

}  // namespace kovq
