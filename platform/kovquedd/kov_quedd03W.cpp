// The eight-channel analog output card library on the simulated backplane.
#include "kovquedd/kov_quedd03W.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kovquedd/quedd05_registers.h"
#include "quedd_call.h"

namespace {

using namespace kovquedd05;

constexpr int16_t kDone = 0;
constexpr int16_t kBadChannel = -2;
constexpr int32_t kVoltage = 0;
constexpr int32_t kCurrent = 1;
constexpr double kPerVolt = 3276.8;
constexpr double kPerMilliampere = 1638.4;

// Shared path of the four output calls. The channel is tested inside the callback, so a bad one
// still goes through Call, and it is tested before any word is written.
int16_t Out(const char* function, int32_t slot, int32_t channel, int32_t range, int16_t raw, float value) {
  return kovquedd::Call<int16_t>(function, slot, static_cast<uint32_t>(channel), [&](uint32_t card, uint32_t& b) {
    if (channel < 0 || channel >= static_cast<int32_t>(kChannels)) return kBadChannel;
    b = static_cast<uint16_t>(raw);
    const auto index = static_cast<uint32_t>(channel);
    // The raw value goes in through b, already cut to 16 bits, so a negative one cannot spill into
    // the range bits: -5 V is 0xC000 and gives 0x8000C000, 10 mA gives 0x80014000.
    kovsim_SetSlotWord(card, kOutputWords + index, kWritten | (static_cast<uint32_t>(range) << 16) | b);
    kovsim_SetSlotWord(card, kValueWords + index, std::bit_cast<uint32_t>(value));
    return kDone;
  });
}

// Drops the fraction and limits the result to 16 bits: 2.5 V gives 8192, while 10 V gives 32768
// and is cut to 32767. NaN needs its own answer because clamp lets it through and converting it to
// an integer is undefined.
int16_t RawOf(double value, double per_unit) {
  if (std::isnan(value)) return 0;
  return static_cast<int16_t>(std::clamp(value * per_unit, -32768.0, 32767.0));
}

}  // namespace

extern "C" {

int16_t kov_quedd03W_Initial(int32_t slot) {
  return kovquedd::Call<int16_t>("kov_quedd03W_Initial", slot, 0, [](uint32_t, uint32_t&) { return kDone; });
}

int16_t kov_quedd03W_GetFirmwareVersion(int32_t slot) {
  return kovquedd::Call<int16_t>("kov_quedd03W_GetFirmwareVersion", slot, 0, [](uint32_t card, uint32_t& b) {
    // Clearing bit 15 keeps the version from reading as a negative failure code.
    b = kovsim_GetSlotWord(card, kFirmwareWord) & 0x7FFFu;
    return static_cast<int16_t>(b);
  });
}

int16_t kov_quedd03W_VoltageOut(int32_t slot, int32_t channel, float volts) {
  return Out("kov_quedd03W_VoltageOut", slot, channel, kVoltage, RawOf(volts, kPerVolt), volts);
}

int16_t kov_quedd03W_CurrentOut(int32_t slot, int32_t channel, float milliamperes) {
  return Out("kov_quedd03W_CurrentOut", slot, channel, kCurrent, RawOf(milliamperes, kPerMilliampere), milliamperes);
}

int16_t kov_quedd03W_VoltageOut_Hex(int32_t slot, int32_t channel, int16_t raw) {
  // The inverse of RawOf, so the value word agrees with the raw one: 16384 is recorded as 5 V.
  return Out("kov_quedd03W_VoltageOut_Hex", slot, channel, kVoltage, raw, static_cast<float>(raw / kPerVolt));
}

int16_t kov_quedd03W_CurrentOut_Hex(int32_t slot, int32_t channel, int16_t raw) {
  return Out("kov_quedd03W_CurrentOut_Hex", slot, channel, kCurrent, raw,
             static_cast<float>(raw / kPerMilliampere));
}

}  // extern "C"
