#pragma once
// The digital output group: gathers the "DO %d" variables into one output
// pattern every cycle and writes it to the module, after sending two preset
// patterns from the channels' parameter texts on every configuration scan.
// Variants: the byte variant with read-back channels (written after every
// change, or on every scan), and the pattern variant of the digital modules
// (up to 32 outputs, presets stored by request).
//
// Threads: Exchange on the cycle thread under the port's DriverLock, under
// which the write requests format the pattern; Changed, AddInitCommands and
// AddCycleCommands on the poll thread outside the lock. The change mark is
// atomic; the byte variant's last written pattern is an atomic too, as both
// threads use it.
#include <atomic>
#include <cstdint>
#include <memory>

#include "digital_commands.h"
#include "family_module.h"
#include "group_support.h"

namespace velmora::modules {

enum class DigitalOutputVariant : uint8_t {
  kByte,              // "@AADO" xx, read-back items, base-2 presets; written on every scan
  kByteOnChange,      // the same with presets by their first character "1"; written after a change
  kPattern,           // "@AA" hex, hex presets stored with "~AA5P" / "~AA5S"
};

class DigitalOutputGroup final : public ModuleGroup {
 public:
  explicit DigitalOutputGroup(DigitalOutputVariant variant) : variant_(variant) {}

  bool Init(const GroupContext& context, uint8_t channel_count) override;
  bool Changed() override;
  void AddInitCommands(CommandList* list) override;
  void AddCycleCommands(CommandList* list) override;
  void Exchange() override;

 private:
  bool IsByte() const { return variant_ != DigitalOutputVariant::kPattern; }
  void ReadPresets(uint32_t index, void* node);

  const DigitalOutputVariant variant_;
  Vmdb* engine_ = nullptr;
  uint32_t count_ = 0;
  std::unique_ptr<void*[]> nodes_;
  uint8_t read_back_mask_ = 0;
  uint8_t read_back_bits_ = 0;
  std::atomic<bool> changed_{false};
  std::atomic<uint32_t> last_value_{0};
  uint32_t value_ = 0;        // the pattern the write formats (under the lock)
  uint8_t value_byte_ = 0;    // the same, for the byte write
  std::atomic<uint32_t> gathered_{0};  // the same, for the scan's bookkeeping outside the lock
  uint32_t first_pattern_ = 0;
  uint32_t second_pattern_ = 0;
  std::unique_ptr<SetDigitalPresetsCommand> presets_;
  std::unique_ptr<WriteDigitalOutputsCommand> write_byte_;
  std::unique_ptr<ReadDigitalIoCommand> read_back_;
  std::unique_ptr<WriteDigitalDataCommand> write_first_;
  std::unique_ptr<WriteDigitalDataCommand> write_second_;
  std::unique_ptr<WriteDigitalDataCommand> write_value_;
  std::unique_ptr<StoreDigitalPresetCommand> store_first_;
  std::unique_ptr<StoreDigitalPresetCommand> store_second_;
};

template <DigitalOutputVariant Variant>
ModuleGroup* NewDigitalOutputs() {
  return new (std::nothrow) DigitalOutputGroup(Variant);
}

}  // namespace velmora::modules
