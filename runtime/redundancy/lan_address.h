#pragma once
// The LAN settings of the runtime's settings as the redundancy links use
// them: a unit listens on its own address and connects from the one after it.
#include <cstddef>

namespace velmora {

// LAN n's (1 or 2) address as dotted text into the buffer of `size` bytes
// (cut to fit, always ended); with next, the last octet raised by 1 first
// (the passive unit's address). A setting that cannot be read is taken as
// 0.0.0.0.
void FormatLanAddress(int lan, char* buffer, size_t size, bool next);
// LAN n's mask, likewise (never raised).
void FormatLanMask(int lan, char* buffer, size_t size);

}  // namespace velmora
