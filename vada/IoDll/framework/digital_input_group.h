#pragma once
// The digital input group: the module's input bits and one counter per input,
// read on every scan; a rising edge of a channel's "DI Reset" variable sends
// one counter clear, just before that channel's counter read. Two variants:
// the event counters of the mixed modules ("@AADI", "@AAREC" n, "@AACEC" n)
// and the digital modules' counters ("@AA", "#AA" n, "$AAC" n).
//
// Threads: Exchange on the cycle thread under the port's DriverLock, under
// which the replies fill the counts and bits; AddCycleCommands takes the
// atomic clear marks on the poll thread outside the lock.
#include <atomic>
#include <cstdint>
#include <memory>

#include "digital_commands.h"
#include "family_module.h"
#include "group_support.h"

namespace velmora::modules {

enum class DigitalInputRead : uint8_t {
  kEventCounters,         // "@AADI", inputs at reply positions 5-6; 32-bit event counters
  kEventCountersShifted,  // the same, inputs at positions 6-7
  kDigitalData,           // "@AA", 4 or 8 digits by the input count; 5-character counters
};

class DigitalInputGroup final : public ModuleGroup {
 public:
  explicit DigitalInputGroup(DigitalInputRead read) : read_(read) {}

  bool Init(const GroupContext& context, uint8_t channel_count) override;
  bool Changed() override { return true; }
  void AddInitCommands(CommandList*) override {}
  void AddCycleCommands(CommandList* list) override;
  void Exchange() override;

 private:
  struct Channel {
    void* input = nullptr;
    void* counter_node = nullptr;
    void* reset_node = nullptr;
    uint32_t count = 0;
    EdgeRequest reset;
    std::unique_ptr<ReadEventCounterCommand> read_event;
    std::unique_ptr<ClearEventCounterCommand> clear_event;
    std::unique_ptr<ReadCounterCommand> read_counter;
    std::unique_ptr<ClearCounterCommand> clear_counter;
  };
  bool MakeChannelCommands(const GroupContext& context, uint32_t index);

  const DigitalInputRead read_;
  Vmdb* engine_ = nullptr;
  uint32_t count_ = 0;
  std::unique_ptr<Channel[]> channels_;
  uint32_t input_bits_ = 0;
  uint8_t input_byte_ = 0;
  std::unique_ptr<ReadDigitalIoCommand> read_io_;
  std::unique_ptr<ReadDigitalIoShiftedCommand> read_io_shifted_;
  std::unique_ptr<ReadDigitalDataCommand> read_data_;
};

template <DigitalInputRead Read>
ModuleGroup* NewDigitalInputs() {
  return new (std::nothrow) DigitalInputGroup(Read);
}

}  // namespace velmora::modules
