#pragma once
// The system group every module has: it reads the module's parameter text
// into the scan settings, decides by its timing when the module is due, sends
// the module-level requests ("~AA1", "~AA3", "$AAM", and with configuration
// "$AA2" and "%AA") and serves the module-level channels: the last result
// ("Error code" or "Connect State"), "Scan Time", "On Call", "Reset Watchdog".
//
// Threads: Init, Changed, AddInitCommands and AddCycleCommands run on the
// serial driver's poll thread, Exchange on the engine's cycle thread. The
// driver holds the port's DriverLock around Exchange and around each request
// (so the configuration bytes "$AA2" stores and "%AA" reads are touched under
// it); the scan settings are atomic words, and each edge latch is taken and
// cleared in one atomic step.
#include <atomic>
#include <cstdint>
#include <memory>

#include "parameter_text.h"
#include "remote_module.h"
#include "system_commands.h"

namespace velmora::modules {

class SystemGroup final : public ChannelGroup {
 public:
  explicit SystemGroup(const SystemVariant& variant) : variant_(variant) {}
  ~SystemGroup() override = default;

  bool Changed() override;
  void AddInitCommands(CommandList* list) override;
  void AddCycleCommands(CommandList* list) override;
  void Exchange() override;

  // Fills the group from the module node; `model_id` is the id the module
  // must report (at most 8 characters are taken). False, with a trace, when
  // the node has no module configuration or its parameter text is refused.
  // The node's configuration is never written: a module on the controller's
  // backplane (flag 1) keeps its address in the settings, and its requests,
  // those of the channel groups included (CommandAddress), go to address 0.
  bool Init(Vmdb* engine, void* node, int32_t flags, const char* model_id, int32_t watchdog_ms);

  ScanSettings* Settings() { return &settings_; }
  uint8_t CommandAddress() const { return command_address_; }
  uint8_t DataFormat() const { return parameters_.data_format; }
  uint8_t SettingByte() const { return parameters_.setting_byte; }
  // Everything the text gave, for the module-level channels of a few libraries.
  const ModuleParameters& Parameters() const { return parameters_; }

 private:
  bool TimingDue(uint32_t now) const;
  void BindChannels(Vmdb* engine, void* node);

  const SystemVariant variant_;
  Vmdb* engine_ = nullptr;
  ScanSettings settings_;
  ModuleParameters parameters_;
  uint8_t command_address_ = 0;
  // The configuration bytes "$AA2" reads and "%AA" writes back.
  uint8_t type_code_ = 0;
  uint8_t baud_code_ = 0;
  uint8_t cc_high_bits_ = 0;
  uint8_t format_high_bit_ = 0;  // always 0: bit 7 of the format byte is sent clear
  bool on_call_last_ = false;
  bool reset_last_ = false;
  std::atomic<bool> on_call_edge_{false};
  std::atomic<bool> reset_edge_{false};
  void* status_node_ = nullptr;
  void* scan_time_node_ = nullptr;
  void* on_call_node_ = nullptr;
  void* reset_node_ = nullptr;
  std::unique_ptr<ResetWatchdogCommand> reset_command_;
  std::unique_ptr<SetHostWatchdogCommand> watchdog_command_;
  std::unique_ptr<ReadModuleNameCommand> name_command_;
  std::unique_ptr<ReadConfigurationCommand> read_configuration_;
  std::unique_ptr<SetConfigurationCommand> write_configuration_;
};

}  // namespace velmora::modules
