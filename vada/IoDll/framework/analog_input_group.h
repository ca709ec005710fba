#pragma once
// The analog input group of every library with analog inputs, Brask and Tolm
// alike: one read-all request per scan, whose values reach the "AI %d"
// variables on every cycle, and the companion features a family has, each a
// switch of its variant: per-channel input ranges, high and low alarms with
// their clears, user-defined input types, temperatures sent to the module,
// minima and maxima, and per-channel cold-junction compensation.
//
// Threads: Init, Changed, AddInitCommands and AddCycleCommands on the poll
// thread; Exchange on the cycle thread under the port's DriverLock, the lock
// under which the commands build their requests and parse their replies. The
// request flags that Exchange sets and AddCycleCommands takes are atomic.
#include <atomic>
#include <cstdint>
#include <memory>

#include "analog_input_commands.h"
#include "family_module.h"
#include "group_support.h"

namespace velmora::modules {

enum class MinMaxReads : uint8_t {
  kNone,
  kWhenBound,  // "@AARH" / "@AARL" only while a Max / Min channel is bound
  kAlways,     // both on every scan, bound or not
};

struct AnalogInputVariant {
  int8_t range_item;    // the item of the AI text that holds the range code; -1: no range requests
  bool coefficients;    // a range code 70-77 is followed by the three coefficients of that user type
  bool alarms;          // the range is followed by the high and the low alarm items
  bool temperatures;    // "Temp %d"
  bool alarm_clears;    // "Clear High %d", "Clear Low %d"
  MinMaxReads min_max;  // "Max %d", "Min %d", "Clear Max %d", "Clear Min %d" unless kNone
  bool cold_junction;   // "CJC", "Enable CJC", "Set CJC %d"
  uint8_t real_width;   // read-all field width for REAL values; 0 splits at the signs
};

class AnalogInputGroup final : public ModuleGroup {
 public:
  // The user-defined input types 70 to 77 of the module.
  static constexpr uint32_t kUserTypes = 8;
  // A range request carries the channel as one hex digit.
  static constexpr uint32_t kRangeChannels = 16;

  explicit AnalogInputGroup(const AnalogInputVariant& variant) : variant_(variant) {}

  bool Init(const GroupContext& context, uint8_t channel_count) override;
  bool Changed() override { return true; }
  void AddInitCommands(CommandList* list) override;
  void AddCycleCommands(CommandList* list) override;
  void Exchange() override;

 private:
  struct Coefficients {
    std::unique_ptr<SetTypeCoefficientCommand> commands[3];
  };
  struct Channel {
    void* ai = nullptr;
    void* temp_node = nullptr;
    void* clear_high_node = nullptr;
    void* clear_low_node = nullptr;
    void* clear_max_node = nullptr;
    void* clear_min_node = nullptr;
    void* max_node = nullptr;
    void* min_node = nullptr;
    void* offset_node = nullptr;
    ChangeRequest temp;
    EdgeRequest clear_high;
    EdgeRequest clear_low;
    EdgeRequest clear_max;
    EdgeRequest clear_min;
    ChangeRequest offset;
    std::unique_ptr<SetChannelRangeCommand> range;
    // Per alarm (0 high, 1 low): set or disabled, as the text says.
    std::unique_ptr<SetAlarmCommand> set_alarm[2];
    std::unique_ptr<DisableAlarmCommand> disable_alarm[2];
    std::unique_ptr<WriteChannelTempCommand> temp_command;
    std::unique_ptr<ClearAlarmCommand> clear_high_command;
    std::unique_ptr<ClearAlarmCommand> clear_low_command;
    std::unique_ptr<ClearMinMaxCommand> clear_max_command;
    std::unique_ptr<ClearMinMaxCommand> clear_min_command;
    std::unique_ptr<SetChannelCjcOffsetCommand> offset_command;
  };

  void Bind(const GroupContext& context);
  bool ReadChannelText(const GroupContext& context, uint32_t index);
  bool MakeAlarm(const GroupContext& context, uint32_t index, bool low, const ChannelItems& items,
                 uint32_t* next);
  bool MakeChannelCommands(const GroupContext& context, uint32_t index);
  bool MakeReads(const GroupContext& context);
  void WriteValue(void* node, uint32_t value) const;

  const AnalogInputVariant variant_;
  Vmdb* engine_ = nullptr;
  uint32_t count_ = 0;
  bool real_values_ = true;
  std::unique_ptr<Channel[]> channels_;
  std::unique_ptr<uint32_t[]> values_;
  std::unique_ptr<uint32_t[]> maxima_;
  std::unique_ptr<uint32_t[]> minima_;
  Coefficients coefficients_[kUserTypes];
  ColdJunction cold_junction_;
  std::unique_ptr<ReadMinMaxCommand> read_max_;
  std::unique_ptr<ReadMinMaxCommand> read_min_;
  std::unique_ptr<ReadAnalogInputsCommand> read_all_;
};

// A group of the variant, for a library's GroupEntry.
template <const AnalogInputVariant& Variant>
ModuleGroup* NewAnalogInputs() {
  return new (std::nothrow) AnalogInputGroup(Variant);
}

}  // namespace velmora::modules
