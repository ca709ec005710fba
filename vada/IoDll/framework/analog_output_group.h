#pragma once
// The analog output group: binds "AO %d", configures each bound output (its
// range, its first and second preset) on every configuration scan, limits the
// application's values to the output's range on every cycle and writes every
// bound output on the scans after a change. The seven libraries with analog
// outputs differ in switches of the variant.
//
// Threads: Exchange on the cycle thread under the port's DriverLock, under
// which the write requests format `value`; Changed, AddInitCommands and
// AddCycleCommands on the poll thread outside the lock, with atomic change
// marks.
#include <atomic>
#include <cstdint>
#include <memory>

#include "analog_output_commands.h"
#include "family_module.h"
#include "group_support.h"

namespace velmora::modules {

// One output range: engineering and percent limits and the code limits.
struct OutputRange {
  float engineering_max;
  float engineering_min;
  float percent_max;
  float percent_min;
  uint16_t code_max;
  int16_t code_min;
};

enum class OutputRowSource : uint8_t {
  kItemMinus30,  // item 1 read as hex, minus 0x30; its first two characters go to the range request
  kItem,         // item 1 read as hex is the row; its first character goes to the range request
  kSettingByte,  // the system group's setting byte, for every channel; no range request
};

struct AnalogOutputVariant {
  bool twelve_bit;           // the 12-bit table and value texts, else the 16-bit ones
  uint8_t rows;              // rows of the table the library uses
  OutputRowSource row_source;
  bool preset_r;             // a first preset "R" leaves the channel out of the presets, into the mask
  bool per_channel_init;     // configuration channel by channel, else request kind by request kind
  bool single_output;        // requests without the channel digit
};

class AnalogOutputGroup final : public ModuleGroup {
 public:
  explicit AnalogOutputGroup(const AnalogOutputVariant& variant) : variant_(variant) {}

  bool Init(const GroupContext& context, uint8_t channel_count) override;
  bool Changed() override;
  void AddInitCommands(CommandList* list) override;
  void AddCycleCommands(CommandList* list) override;
  void Exchange() override;

  // The range row `row` of the library's table (the caller checks `rows`).
  const OutputRange& Range(uint8_t row) const;

 private:
  // A preset's write request and its store, over its own text.
  struct Preset {
    char text[OutputValueText::kMaxLength + 2] = {};
    std::unique_ptr<WriteOutputCommand> write;
    std::unique_ptr<WriteSingleOutputCommand> write_single;
    ModuleCommand* Write() const;
  };
  struct Channel {
    void* node = nullptr;
    uint8_t row = 0;
    std::atomic<bool> changed{false};
    uint32_t last_value = 0;
    uint32_t value = 0;
    std::unique_ptr<SetOutputRangeCommand> range;
    Preset first;
    Preset second;
    std::unique_ptr<StoreOutputPresetCommand> store_first;
    std::unique_ptr<StoreOutputSecondPresetCommand> store_second;
    std::unique_ptr<WriteOutputCommand> write;
    std::unique_ptr<WriteSingleOutputCommand> write_single;
    ModuleCommand* Write() const;
  };

  bool SetUpChannel(const GroupContext& context, uint32_t index, uint8_t* mask);
  bool MakePreset(const GroupContext& context, uint32_t index, const char* item, Preset* preset);
  bool MakeStore(const GroupContext& context, uint32_t index, bool second);
  uint32_t Limit(const Channel& channel) const;

  const AnalogOutputVariant variant_;
  Vmdb* engine_ = nullptr;
  uint32_t count_ = 0;
  uint8_t format_ = 0;
  std::unique_ptr<Channel[]> channels_;
  std::unique_ptr<SetChannelMaskCommand> mask_request_;
};

template <const AnalogOutputVariant& Variant>
ModuleGroup* NewAnalogOutputs() {
  return new (std::nothrow) AnalogOutputGroup(Variant);
}

// The preset text of format 2: the engineering value mapped onto the row's
// codes (signed codes in a bipolar row), truncated, limited, as hex digits.
void PresetCodeText(const OutputRange& range, const char* item, bool twelve_bit, char* text, uint32_t size);

}  // namespace velmora::modules
