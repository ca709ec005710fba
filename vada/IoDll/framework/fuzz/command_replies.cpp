// Fuzz target of the module protocol's reply checks: any bytes, as a module
// or a stray line might send them, handed to ParseReply (and ParseData
// directly) of every command class in an area exactly as long as the input,
// so that a read past the area is caught. The first byte chooses the flags
// and the address. Every result must be one the protocol defines, and a
// request built afterwards must still be well framed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analog_input_commands.h"
#include "analog_output_commands.h"
#include "digital_commands.h"
#include "system_commands.h"

namespace {

using namespace velmora::modules;

bool IsProtocolResult(ModuleResult r) {
  return r == kResultOk || r == kResultMismatch || (r >= kResultBufferFull && r <= kResultIncomplete);
}

// The values the commands read from and write into, as a group holds them.
struct GroupValues {
  uint32_t values[32] = {};
  uint32_t first = 0, second = 0, count = 0;
  uint8_t bytes[8] = {};
  float real = 1.5F;
};

void Check(ModuleCommand& command, const char* area, uint32_t size) {
  if (!IsProtocolResult(command.ParseReply(area, size))) __builtin_trap();
  if (!IsProtocolResult(command.ParseData(area, size))) __builtin_trap();
  char request[128] = {};
  if (command.BuildRequest(request, sizeof request) == kResultOk) {
    const size_t length = strnlen(request, sizeof request);
    if (length < 4 || length >= sizeof request || request[length - 1] != kCarriageReturn) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t choice = size > 0 ? data[0] : 0;
  const int32_t flags = choice & (kFlagNoAddressCheck | kFlagChecksum);
  const auto address = static_cast<uint8_t>(choice >> 2);
  // The area holds the rest of the input and nothing more: no NUL is added.
  std::vector<char> area(data + (size > 0 ? 1 : 0), data + size);
  const auto area_size = static_cast<uint32_t>(area.size());
  const char* reply = area.empty() ? nullptr : area.data();
  GroupValues v;
  uint8_t* b = v.bytes;

  SetConfigurationCommand set_configuration(address, flags);
  set_configuration.Set(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], FormatLayout::kBits2To5);
  ReadConfigurationCommand read_configuration(address, flags);
  read_configuration.Set(&b[1], &b[2], &b[3], &b[4], &b[5], &b[6], static_cast<FormatLayout>(choice % 3));
  ReadModuleNameCommand read_name(address, flags);
  read_name.Set("B08P");
  ResetWatchdogCommand reset(address, flags);
  SetHostWatchdogCommand watchdog(address, flags);
  watchdog.Set(10000);
  SetLedControlCommand led_control(address, flags);
  led_control.Set("H");
  WriteLedValueCommand led_value(address, flags);
  led_value.Set("9", &v.real);
  ReadAnalogInputsCommand by_sign(address, flags), by_width(address, flags);
  by_sign.Set(v.values, 32, 0, true);
  by_width.Set(v.values, 32, 4, false);
  ReadMinMaxCommand min_max(address, flags);
  min_max.Set(v.values, 20, 0, true, true);
  ClearMinMaxCommand clear_min_max(address, flags);
  SetChannelRangeCommand range(address, flags);
  ClearAlarmCommand clear_alarm(address, flags);
  DisableAlarmCommand disable_alarm(address, flags);
  SetAlarmCommand alarm(address, flags);
  WriteChannelTempCommand temp(address, flags);
  SetTypeCoefficientCommand coefficient(address, flags);
  EnableCjcCommand enable_cjc(address, flags);
  ReadCjcCommand read_cjc(address, flags);
  read_cjc.Set(&v.real);
  SetChannelCjcOffsetCommand channel_offset(address, flags);
  SetCjcOffsetCommand module_offset(address, flags);
  WriteOutputCommand output(address, flags);
  WriteSingleOutputCommand single(address, flags);
  SetOutputRangeCommand output_range(address, flags);
  StoreOutputPresetCommand preset(address, flags);
  StoreOutputSecondPresetCommand second_preset(address, flags);
  SetChannelMaskCommand mask(address, flags);
  ReadDigitalDataCommand digital_data(address, flags), digital_words(address, flags);
  digital_data.Set(&v.first, 8, &v.second, 8);
  digital_words.Set(&v.first, 16, nullptr, 0);
  ReadDigitalIoCommand digital_io(address, flags);
  digital_io.Set(&b[0], &b[1]);
  ReadDigitalIoShiftedCommand digital_io_shifted(address, flags);
  digital_io_shifted.Set(&b[0], &b[1]);
  WriteDigitalDataCommand write_data(address, flags);
  WriteDigitalOutputsCommand write_outputs(address, flags);
  StoreDigitalPresetCommand digital_preset(address, flags);
  SetDigitalPresetsCommand digital_presets(address, flags);
  ReadCounterCommand counter(address, flags), long_counter(address, flags);
  counter.Set(1, &v.count, false, false);
  long_counter.Set(0x1A, &v.count, true, true);
  ClearCounterCommand clear_counter(address, flags);
  ReadEventCounterCommand event_counter(address, flags);
  event_counter.Set(3, &v.count);
  ClearEventCounterCommand clear_event_counter(address, flags);

  ModuleCommand* commands[] = {
      &set_configuration, &read_configuration, &read_name,     &reset,          &watchdog,
      &led_control,       &led_value,          &by_sign,       &by_width,       &min_max,
      &clear_min_max,     &range,              &clear_alarm,   &disable_alarm,  &alarm,
      &temp,              &coefficient,        &enable_cjc,    &read_cjc,       &channel_offset,
      &module_offset,     &output,             &single,        &output_range,   &preset,
      &second_preset,     &mask,               &digital_data,  &digital_words,  &digital_io,
      &digital_io_shifted, &write_data,        &write_outputs, &digital_preset, &digital_presets,
      &counter,           &long_counter,       &clear_counter, &event_counter,  &clear_event_counter,
  };
  for (ModuleCommand* command : commands) Check(*command, reply, area_size);
  return 0;
}
