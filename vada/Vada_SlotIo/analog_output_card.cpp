/*
 * Writes analog outputs through one of two card libraries, each wrapped in a table of functions
 * with a common signature. A channel's range code, found when its parameters are parsed, selects
 * both the limits for an engineering value and the form of the library call. The profile sets the
 * channel count and whether a failed write changes the card's state.
 */
#include "analog_output_card.h"

#include "kovquedd/kov_quedd03W.h"
#include "kovquedd/kov_quedd05U.h"

namespace velmora::vada {
namespace {

// The position of an entry is its range code, and Quedd05LibraryRange depends on codes 4 and 5
// staying where they are.
constexpr AoRange kQuedd05Ranges[] = {
    {"0~5V", 0.0, 5.0},     {"0~10V", 0.0, 10.0},   {"+/-5V", -5.0, 5.0},
    {"+/-10V", -10.0, 10.0}, {"0~20mA", 0.0, 20.0}, {"4~20mA", 0.0, 20.0},
};

// The card numbers "0~20mA" 4 and "4~20mA" 5; the library reads 4 as 4-20 mA
// and 5 as 0-20 mA. Mapped by meaning here, so each range gets its scaling.
int16_t Quedd05LibraryRange(int32_t range) {
  // "4~20mA" has code 5 and is passed as 4; codes 0 to 3 pass unchanged. Both write calls need
  // this mapping, while the limits are looked up with the unmapped code.
  return static_cast<int16_t>(range == 4 ? 5 : range == 5 ? 4 : range);
}

const AoLibrary kQuedd05Library = {
    [](uint32_t slot) { return static_cast<int16_t>(kov_quedd05U_Init(static_cast<int32_t>(slot))); },
    [](uint32_t slot) {
      uint16_t version = 0;
      kov_quedd05U_GetFirmwareVersion(static_cast<int32_t>(slot), &version);
    },
    [](uint32_t slot, int32_t index, int32_t range, int16_t raw) {
      return static_cast<int16_t>(
          kov_quedd05U_WriteAOHex(static_cast<int32_t>(slot), index, Quedd05LibraryRange(range), raw));
    },
    [](uint32_t slot, int32_t index, int32_t range, float value) {
      return static_cast<int16_t>(
          kov_quedd05U_WriteAO(static_cast<int32_t>(slot), index, Quedd05LibraryRange(range), value));
    },
};

constexpr AoRange kQuedd03Ranges[] = {{"+/-10V", -10.0, 10.0}, {"0~20mA", 0.0, 20.0}};
// The index of "+/-10V" in kQuedd03Ranges; reordering that table would send voltage channels to
// the current call.
constexpr int32_t kQuedd03Voltage = 0;

// The range chooses the call; the card does not look at the results.
const AoLibrary kQuedd03Library = {
    [](uint32_t slot) { return kov_quedd03W_Initial(static_cast<int32_t>(slot)); },
    [](uint32_t slot) { kov_quedd03W_GetFirmwareVersion(static_cast<int32_t>(slot)); },
    [](uint32_t slot, int32_t index, int32_t range, int16_t raw) {
      const auto card = static_cast<int32_t>(slot);
      if (range == kQuedd03Voltage) return kov_quedd03W_VoltageOut_Hex(card, index, raw);
      // A current has no negative side, so a raw -100 is sent as 0. The engineering write needs no
      // such step, as its value arrives already limited to 0 to 20.
      return kov_quedd03W_CurrentOut_Hex(card, index, raw < 0 ? int16_t{0} : raw);
    },
    [](uint32_t slot, int32_t index, int32_t range, float value) {
      const auto card = static_cast<int32_t>(slot);
      if (range == kQuedd03Voltage) return kov_quedd03W_VoltageOut(card, index, value);
      return kov_quedd03W_CurrentOut(card, index, value);
    },
};

constexpr char kInitFailed[] = "[KOV IO] ERROR: Driver Initialize Failed! slot = %d, ret = %d";
constexpr char kInitFailedLine[] = "[KOV IO] ERROR: Driver Initialize Failed! slot = %d, ret = %d\n";

}  // namespace

// With write checks off, a failing library result leaves the state alone and the card keeps
// exchanging.
const AoProfile kQuedd03AoCard = {&kQuedd03Library, kQuedd03Ranges, 8, false, kInitFailed};
// Differs from the eight-channel profile only in its limit: indexes 0 to 3 are written.
const AoProfile kQuedd05AoCard4 = {&kQuedd05Library, kQuedd05Ranges, 4, true, kInitFailedLine};
const AoProfile kQuedd05AoCard8 = {&kQuedd05Library, kQuedd05Ranges, 8, true, kInitFailedLine};

bool AnalogOutputCard::ParseChannel(uint32_t kind, const ChannelNode* channel,
                                    AnalogChannelParameters* out) const {
  // A channel of the input kind is accepted as well and is written like an output, because
  // Exchange does not test the kind.
  if (kind != kKindAnalogInput && kind != kKindAnalogOutput) return false;
  return ParseAnalogChannel(ChannelParameters(channel), range_texts_, out);
}

void AnalogOutputCard::Exchange(Vmdb* vmdb) {
  for (const Channel& channel : channels_) {
    if (channel.index >= profile_.channels || !IsChannelRecord(channel.record)) continue;
    // The code was found in range_texts_, so that list must match profile_.ranges in order and
    // length. On a Quedd05 card "+/-5V" is code 2, and a value of 7.5 goes out as 5.0.
    const AoRange& limits = profile_.ranges[static_cast<size_t>(channel.parameters.range)];
    const int16_t result = WriteOutput(vmdb, channel, limits.low, limits.high, profile_.library->write_raw,
                                       profile_.library->write_value);
    // A failure does not end the loop, and a later success does not clear it. A NaN counts as
    // success, since WriteOutput returns 0 without calling the library.
    if (result != 0 && profile_.checks_writes) state_ = kCardWriteAoFailed;
  }
}

}  // namespace velmora::vada
