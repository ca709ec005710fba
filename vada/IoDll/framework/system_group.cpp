/*
 * Turns a module node's configuration into scan settings and prepared requests, then paces the
 * polling of that module. Init has to succeed before the other methods run, since it creates the
 * requests and binds the channels they use. From then on Exchange publishes the last result and
 * the scan time to the engine and latches rising edges of two input channels. TimingDue looks at
 * those latches without clearing them; AddCycleCommands clears them while the request list is
 * built, so an edge lasts until a cycle takes it.
 */
#include "system_group.h"

#include <cstring>
#include <new>

#include "common/driver_trace.h"
#include "foundation/io_node_access.h"
#include "foundation/os_clock.h"
#include "module_config.h"

namespace velmora::modules {
namespace {

// A continuous Tolm module whose scan failed is due again after this, whatever
// its text says.
constexpr uint32_t kTolmContinuousRetryMs = 1000;

}  // namespace

bool SystemGroup::Init(Vmdb* engine, void* node, int32_t flags, const char* model_id, int32_t watchdog_ms) {
  engine_ = engine;
  ModuleConfigView config;
  if (!ReadModuleConfig(engine, node, &config)) {
    vada::DriverTracePrintf("Remote module: the node holds no module configuration\n");
    return false;
  }
  const uint8_t address = static_cast<uint8_t>(config.address);
  settings_.address.store(address);
  const char* error = nullptr;
  if (!ReadModuleParameters(config.parameters, config.parameters_size, variant_, &parameters_, &error)) {
    vada::DriverTracePrintf("Remote module %s at address %u refused: %s\n", config.model, address, error);
    return false;
  }
  settings_.scan_class.store(parameters_.scan_class);
  settings_.timeout_ms.store(parameters_.timeout_ms);
  settings_.retries.store(parameters_.retries);
  if (variant_.type_code == TypeCodeSource::kText) type_code_ = parameters_.type_code;

  command_address_ = (flags & kFlagNoAddressCheck) != 0 ? 0 : address;
  char id[9] = {};
  // Copying at most 8 characters into 9 zeroed bytes keeps the terminator: a longer id is cut, a
  // null one stays empty.
  if (model_id != nullptr) std::strncpy(id, model_id, 8);
  reset_command_.reset(new (std::nothrow) ResetWatchdogCommand(command_address_, flags));
  watchdog_command_.reset(new (std::nothrow) SetHostWatchdogCommand(command_address_, flags));
  name_command_.reset(new (std::nothrow) ReadModuleNameCommand(command_address_, flags));
  bool created = reset_command_ && watchdog_command_ && name_command_;
  if (created) {
    watchdog_command_->Set(watchdog_ms > 0 ? static_cast<uint32_t>(watchdog_ms) : 0);
    name_command_->Set(id);
  }
  if (created && variant_.type_code != TypeCodeSource::kNone) {
    read_configuration_.reset(new (std::nothrow) ReadConfigurationCommand(command_address_, flags));
    write_configuration_.reset(new (std::nothrow) SetConfigurationCommand(command_address_, flags));
    created = read_configuration_ && write_configuration_;
    if (created) {
      // With a null target the read leaves the type byte alone, so a code taken from the text is
      // not replaced by the module's reply.
      uint8_t* read_type = variant_.type_code == TypeCodeSource::kReadBack ? &type_code_ : nullptr;
      read_configuration_->Set(read_type, &baud_code_, &cc_high_bits_, nullptr, nullptr, nullptr, variant_.layout);
      // The write points at the bytes the read fills, so it sends back the baud code and high bits
      // the module reported. Both commands hold pointers into this object and must not outlive it.
      write_configuration_->Set(&command_address_, &type_code_, &baud_code_, &cc_high_bits_, &parameters_.data_format,
                                &parameters_.format_bits, &format_high_bit_, variant_.layout);
    }
  }
  if (!created) {
    vada::DriverTracePrintf("Remote module %s at address %u: out of memory\n", config.model, address);
    return false;
  }
  BindChannels(engine, node);
  return true;
}

void SystemGroup::BindChannels(Vmdb* engine, void* node) {
  const char* const result_name = variant_.series == Series::kBrask ? "Error code" : "Connect State";
  struct Binding {
    const char* literal;
    void** slot;
  } const bindings[] = {
      {result_name, &status_node_},
      {"Scan Time", &scan_time_node_},
      {"On Call", &on_call_node_},
      {"Reset Watchdog", &reset_node_},
  };
  for (void* child = IoNodeFirstChild(engine, node); child != nullptr; child = IoNodeNextSibling(engine, child)) {
    char field[kConfigTextSize + 1];
    const std::string_view name = ChannelName(engine, child, field);
    for (const Binding& b : bindings) {
      // Matches by prefix: a name with more text after the literal binds too, a shorter name does
      // not.
      if (name.substr(0, std::strlen(b.literal)) == b.literal) {
        *b.slot = child;  // a later sibling replaces an earlier one
        break;
      }
    }
  }
}

bool SystemGroup::TimingDue(uint32_t now) const {
  const uint32_t last = settings_.last_scan_tick.load();
  if (last == 0) return true;  // never scanned
  // Unsigned subtraction survives the tick's wrap: last 0xFFFFFF00 and now 0x100 give 0x200, 512
  // ms.
  const uint32_t elapsed = now - last;
  const bool failed = settings_.last_result.load() != 0;
  const auto period = static_cast<uint32_t>(parameters_.period_ms);
  const auto fail_interval = static_cast<uint32_t>(parameters_.fail_interval_ms);
  const int32_t scan_class = settings_.scan_class.load();
  if (variant_.series == Series::kBrask) {
    // A failure outranks the scan class in this series, so even an on-call module is retried
    // without a new edge. In the other series an on-call module waits for its edge.
    if (failed) return elapsed >= fail_interval;
    if (scan_class == kScanOnCall) return on_call_edge_.load();
    if (scan_class == kScanContinuous) return reset_edge_.load();
    if (scan_class == kScanPeriodic) return elapsed >= period;
    return false;
  }
  if (scan_class == kScanOnCall) return on_call_edge_.load();
  if (scan_class == kScanContinuous) return failed ? elapsed >= kTolmContinuousRetryMs : reset_edge_.load();
  if (scan_class == kScanPeriodic) return elapsed >= (failed ? fail_interval : period);
  return false;
}

bool SystemGroup::Changed() { return TimingDue(ClockTickMs()); }

void SystemGroup::AddInitCommands(CommandList* list) {
  ModuleCommand* const commands[] = {reset_command_.get(), watchdog_command_.get(), name_command_.get(),
                                     read_configuration_.get(), write_configuration_.get()};
  // The read goes ahead of the write, which needs the bytes its reply delivers. Without a type
  // code source both are null and skipped.
  for (ModuleCommand* command : commands) {
    if (command != nullptr) list->Append(command);
  }
}

void SystemGroup::AddCycleCommands(CommandList* list) {
  if (reset_edge_.exchange(false) && reset_command_) list->Append(reset_command_.get());
  // The on-call edge adds no request of its own; its work was to make the module due.
  on_call_edge_.exchange(false);
}

void SystemGroup::Exchange() {
  IoChannelSetUdint(engine_, status_node_, static_cast<uint32_t>(settings_.last_result.load()));
  const uint32_t previous = settings_.previous_scan_tick.load();
  const uint32_t last = settings_.last_scan_tick.load();
  // Until two scans have been stamped there is no interval to show, and the channel is left as it
  // is.
  if (previous != 0) IoChannelSetUdint(engine_, scan_time_node_, last - previous);
  const bool on_call = IoChannelGetBool(engine_, on_call_node_) != 0;
  // A channel held TRUE gives one edge; it must be seen FALSE before it can give another.
  if (on_call && !on_call_last_) on_call_edge_.store(true);
  on_call_last_ = on_call;
  const bool reset = IoChannelGetBool(engine_, reset_node_) != 0;
  if (reset && !reset_last_) reset_edge_.store(true);
  reset_last_ = reset;
}

}  // namespace velmora::modules
