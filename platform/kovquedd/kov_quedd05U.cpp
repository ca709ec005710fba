// The analog output card library of the four- and eight-channel cards on the
// simulated backplane.
#include "kovquedd/kov_quedd05U.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kovquedd/quedd05_registers.h"
#include "quedd_call.h"

namespace {

using namespace kovquedd05;

constexpr int32_t kDone = 0;
constexpr int32_t kNotThisKind = -1;
// In a 32-bit result this is 65535, not -1, so callers can tell it from kNotThisKind.
constexpr int32_t kOtherVariant = 0xFFFF;
constexpr int32_t kWatchdogTrip = -7;

// Scale of each range code: raw = (value - offset) x factor.
struct Scale {
  // The flag tells whether the 16 raw bits are read as signed or unsigned.
  double low, high, offset, factor;
  bool is_signed;
};
// Indexed by range code. Each factor is 65536 divided by the span: 4 to 20 mA spans 16, which
// gives 4096.
constexpr Scale kScales[] = {
    {0.0, 5.0, 0.0, 13107.2, false}, {0.0, 10.0, 0.0, 6553.6, false}, {-5.0, 5.0, 0.0, 6553.6, true},
    {-10.0, 10.0, 0.0, 3276.8, true}, {4.0, 20.0, 4.0, 4096.0, false}, {0.0, 20.0, 0.0, 3276.8, false},
};
// The bound must follow the size of kScales. An unknown code gives null, which the writes do not
// treat as a failure.
const Scale* ScaleOf(int16_t range) { return range >= 0 && range < 6 ? &kScales[range] : nullptr; }

// The buffer starts zeroed, so if no model is filled in, the comparisons fail and the answer is 0.
uint32_t ModelChannels(uint32_t slot) {
  char model[KOVSIM_MODEL_SIZE] = {};
  kovsim_CardInPlace(slot, model);
  if (std::strcmp(model, "Q05U") == 0 || std::strcmp(model, "V04U") == 0) return 8;
  if (std::strcmp(model, "Q03U") == 0 || std::strcmp(model, "V03U") == 0) return 4;
  return 0;
}

// The watchdog rule of every write: false when the write must be refused.
bool WatchdogLetsWrite(uint32_t slot) {
  const uint32_t watchdog = kovsim_GetSlotWord(slot, kWatchdogWord);
  if ((watchdog & kWatchdogTripped) == 0) return true;
  if ((watchdog & kWatchdogEnabled) == 0) return false;
  // Clears only the trip and leaves the enable bit: 3 becomes 2. A word of 1 has already been
  // refused above.
  kovsim_SetSlotWord(slot, kWatchdogWord, watchdog & ~kWatchdogTripped);
  return true;
}

// The count is tested before the watchdog, so a write without a recorded channel count does not
// reset a trip.
int32_t Write(uint32_t slot, int32_t channel, int16_t range, int16_t raw, uint32_t& logged) {
  const uint32_t count = kovsim_GetSlotWord(slot, kCountWord);
  if (count == 0) return kNotThisKind;
  if (!WatchdogLetsWrite(slot)) return kWatchdogTrip;
  // A channel out of range is moved, not refused: on a four-channel card 9 writes channel 3 and -1
  // writes channel 0. The count is at least 1 here, as clamp needs its upper bound not below the
  // lower.
  const auto index = static_cast<uint32_t>(std::clamp<int32_t>(channel, 0, static_cast<int32_t>(count) - 1));
  // Stands for an unknown range code: the unsigned raw number itself is recorded as the value.
  double value = static_cast<uint16_t>(raw);
  if (const Scale* scale = ScaleOf(range)) {
    const double code = scale->is_signed ? static_cast<double>(raw) : static_cast<double>(static_cast<uint16_t>(raw));
    // On code 4 the bits 0x8000 are 32768, so the value is 32768 / 4096 + 4 = 12 mA.
    value = code / scale->factor + scale->offset;
  }
  logged = static_cast<uint16_t>(raw);
  kovsim_SetSlotWord(slot, kOutputWords + index,
                     kWritten | (static_cast<uint32_t>(static_cast<uint8_t>(range)) << 16) | logged);
  kovsim_SetSlotWord(slot, kValueWords + index, std::bit_cast<uint32_t>(static_cast<float>(value)));
  return kDone;
}

}  // namespace

extern "C" {

int32_t kov_quedd05U_Init(int32_t slot) {
  return kovquedd::Call<int32_t>("kov_quedd05U_Init", slot, 0, [](uint32_t card, uint32_t& b) {
    const uint32_t model_channels = ModelChannels(card);
    if (model_channels == 0) return kNotThisKind;
    // A variant other than 0 overrides the model's count, but only for a model already recognised.
    const uint32_t variant = kovsim_GetSlotWord(card, kVariantWord);
    const uint32_t channels = variant != 0 ? variant : model_channels;
    if (channels != 8 && channels != 4) return kOtherVariant;
    b = channels;
    // Stored last, so a failed Init leaves an earlier count in place. The writes take their
    // channel limit from this word.
    kovsim_SetSlotWord(card, kCountWord, channels);
    return kDone;
  });
}

int32_t kov_quedd05U_GetFirmwareVersion(int32_t slot, uint16_t* version) {
  return kovquedd::Call<int32_t>("kov_quedd05U_GetFirmwareVersion", slot, 0, [&](uint32_t card, uint32_t& b) {
    b = kovsim_GetSlotWord(card, kFirmwareWord) & 0xFFu;
    // A null pointer is allowed; the call still succeeds and logs the version.
    if (version != nullptr) *version = static_cast<uint16_t>(b);
    return kDone;
  });
}

int32_t kov_quedd05U_WriteAOHex(int32_t slot, int32_t channel, int16_t range, int16_t raw) {
  return kovquedd::Call<int32_t>("kov_quedd05U_WriteAOHex", slot, static_cast<uint32_t>(channel),
                                 [&](uint32_t card, uint32_t& b) { return Write(card, channel, range, raw, b); });
}

int32_t kov_quedd05U_WriteAO(int32_t slot, int32_t channel, int16_t range, float value) {
  return kovquedd::Call<int32_t>("kov_quedd05U_WriteAO", slot, static_cast<uint32_t>(channel),
                                 [&](uint32_t card, uint32_t& b) {
    // Stays 0 for an unknown range code, and the write goes ahead with it.
    int32_t raw = 0;
    if (const Scale* scale = ScaleOf(range)) {
      // NaN reads as the range's low end rather than a converter code.
      const double limited = std::isnan(value) ? scale->low : std::clamp(static_cast<double>(value), scale->low, scale->high);
      const double code = (limited - scale->offset) * scale->factor;
      // The top of a range is one code too high and is cut: 10 V on code 3 gives 32768 and becomes
      // 32767, 5 V on code 0 gives 65536 and becomes 65535.
      raw = scale->is_signed ? static_cast<int32_t>(std::clamp(code, -32768.0, 32767.0))
                             : static_cast<int32_t>(std::min(code, 65535.0));
    }
    // Codes above 32767 turn negative in the cast but keep their bits, and Write reads them back
    // as unsigned for those ranges.
    const int32_t result = Write(card, channel, range, static_cast<int16_t>(raw), b);
    // Must follow Write, which puts the raw value into the same variable.
    b = std::bit_cast<uint32_t>(value);  // the log shows the value as received
    return result;
  });
}

}  // extern "C"
