/*
 * Formats the text requests for analog input modules and stores what the reading commands get
 * back. A command is used in order: Set keeps the parameters, Format writes them into the caller's
 * buffer through RequestText, and for the three reading commands ParseData decodes the reply into
 * the caller's variables. Text parameters are copied in Set, while values and results are kept as
 * pointers, so what these point to must live until Format or ParseData has run. REAL settings pass
 * through ScaledReal, which makes them bounded integers before they become hex digits.
 */
#include "analog_input_commands.h"

#include <cmath>
#include <cstring>

#include "request_text.h"

namespace velmora::modules {
namespace {

char HighLow(bool low) { return low ? 'L' : 'H'; }

// A text of the setter copied into a zeroed field, cut to its size.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  // The last byte is left to the zero fill, so the field is terminated even when the text is cut:
  // a field of 3 keeps two characters. A null text leaves it empty.
  if (text != nullptr) std::strncpy(field, text, N - 1);
}

// Sign and four hex digits of the low 16 bits.
void SignedHex4(RequestText& text, int32_t value) {
  // A negative value keeps its two's complement digits behind the sign: 50 gives +0032 and -50
  // gives -FFCE. Only values above 0 take the plus, so 0 gives -0000.
  text.Char(value > 0 ? '+' : '-').Hex(static_cast<uint32_t>(value) & 0xFFFF, 4);
}

}  // namespace

int32_t ScaledReal(float value, double step, int32_t low, int32_t high) {
  const double scaled = std::trunc(static_cast<double>(value) / step);
  // Needed before the limits: NaN fails both comparisons and would reach the cast, which is
  // undefined for it. Infinities are caught by the limits.
  if (std::isnan(scaled)) return 0;
  if (scaled < low) return low;
  if (scaled > high) return high;
  // In range by now, so the cast is defined. With step 0.1 and limits -128 and 127, 12.75 becomes
  // 127.5 and is cut to 127, while 20.0 becomes 200 and is held at 127.
  return static_cast<int32_t>(scaled);
}

void ReadAnalogInputsCommand::Set(uint32_t* values, uint32_t count, uint32_t width, bool is_float) {
  // Only the pointer is kept. The array is filled in ParseData and needs room for count values.
  values_ = values;
  count_ = count;
  width_ = width;
  is_float_ = is_float;
}

ModuleResult ReadAnalogInputsCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '#', 4).Result();
}

ModuleResult ReadAnalogInputsCommand::ParseData(const char* reply, uint32_t size) {
  // The flags tell ReadValueList how the reply is laid out, and width and is_float go through as
  // set. The result is Ok whatever the list contained.
  ReadValueList(reply, size, flags(), values_, count_, width_, is_float_);
  return kResultOk;
}

void ReadMinMaxCommand::Set(uint32_t* values, uint32_t count, uint32_t width, bool is_float, bool low) {
  values_ = values;
  count_ = count;
  width_ = width;
  is_float_ = is_float;
  low_ = low;
}

ModuleResult ReadMinMaxCommand::Format(char* buffer, uint32_t size) {
  // The letter picks the set to read: RH asks for the maxima, RL for the minima. The reply is then
  // decoded just as for the plain values.
  return RequestText(buffer, size, '@', 6).Char('R').Char(HighLow(low_)).Result();
}

ModuleResult ReadMinMaxCommand::ParseData(const char* reply, uint32_t size) {
  ReadValueList(reply, size, flags(), values_, count_, width_, is_float_);
  return kResultOk;
}

void ClearMinMaxCommand::Set(uint32_t channel, bool low) {
  channel_ = channel;
  low_ = low;
}

ModuleResult ClearMinMaxCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 7).Char('C').Char(HighLow(low_)).Channel(channel_).Result();
}

void SetChannelRangeCommand::Set(uint32_t channel, const char* range) {
  channel_ = channel;
  CopyText(range_, range);
}

ModuleResult SetChannelRangeCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '$', 10).Text("7C").Channel(channel_).Char('R').Text(range_).Result();
}

void ClearAlarmCommand::Set(uint32_t channel, int32_t low) {
  channel_ = channel;
  // Any nonzero value selects the low alarm, negative ones included.
  low_ = low != 0;
}

ModuleResult ClearAlarmCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 8).Char('C').Char(HighLow(low_)).Char('C').Channel(channel_).Result();
}

void DisableAlarmCommand::Set(uint32_t channel, int32_t low) {
  channel_ = channel;
  low_ = low != 0;
}

ModuleResult DisableAlarmCommand::Format(char* buffer, uint32_t size) {
  // Differs from ClearAlarmCommand in the first letter alone: for channel 2's low alarm this sends
  // DLC2, the other CLC2.
  return RequestText(buffer, size, '@', 8).Char('D').Char(HighLow(low_)).Char('C').Channel(channel_).Result();
}

void SetAlarmCommand::Set(uint32_t channel, int32_t low, const char* limit, char mode, char output) {
  channel_ = channel;
  low_ = low != 0;
  CopyText(limit_, limit);
  mode_ = mode;
  output_ = output;
}

ModuleResult SetAlarmCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '@', 19);
  text.Text(low_ ? "LO" : "HI").Text(limit_).Char('C').Channel(channel_);
  // Without a mode the request ends after the channel, and an output character that was set is
  // left out with it. With a mode, the O is written even when no output follows.
  if (mode_ == '\0') return text.Result();
  text.Char(mode_).Char('O');
  if (output_ != '\0') text.Char(output_);
  return text.Result();
}

void WriteChannelTempCommand::Set(uint32_t channel, const float* value) {
  channel_ = channel;
  value_ = value;
}

ModuleResult WriteChannelTempCommand::Format(char* buffer, uint32_t size) {
  // The value is read now, not in Set, so a change made between the two calls is the one sent. A
  // null pointer sends 0.
  const int32_t tenths = value_ != nullptr ? ScaledReal(*value_, 0.1, -128, 127) : 0;
  // The mask keeps the two's complement low byte: -0.5 gives -5 tenths, sent as FB.
  return RequestText(buffer, size, '@', 11).Text("A2C").Channel(channel_).Char('T').Hex2(tenths & 0xFF).Result();
}

void SetTypeCoefficientCommand::Set(const char* type_code, const char* coefficient, uint32_t index) {
  CopyText(type_code_, type_code);
  CopyText(coefficient_, coefficient);
  index_ = index;
}

ModuleResult SetTypeCoefficientCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 17)
      .Char('S')
      .Char(static_cast<char>('A' + (index_ % 26)))
      .Char('T')
      .Text(type_code_)
      .Char('C')
      .Text(coefficient_)
      .Result();
}

void EnableCjcCommand::Set(const uint8_t* enable) { enable_ = enable; }

ModuleResult EnableCjcCommand::Format(char* buffer, uint32_t size) {
  // A null pointer counts as off.
  const bool on = enable_ != nullptr && *enable_ != 0;
  return RequestText(buffer, size, '~', 6).Char('C').Char(on ? '1' : '0').Result();
}

void ReadCjcCommand::Set(float* value) { value_ = value; }

ModuleResult ReadCjcCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '$', 5).Char('3').Result();
}

ModuleResult ReadCjcCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  // A null target skips the store, and the command still succeeds. The decimal value is narrowed
  // to a REAL.
  if (value_ != nullptr) *value_ = static_cast<float>(DecimalField(reply, length, 1, 7));
  return kResultOk;
}

void SetChannelCjcOffsetCommand::Set(uint32_t channel, const float* offset) {
  channel_ = channel;
  offset_ = offset;
}

ModuleResult SetChannelCjcOffsetCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '$', 11);
  text.Char('9');
  // Hundredths: 1.5 gives 150, sent as +0096. Offsets beyond 40.96 either way are held at the
  // limit, and a null pointer sends the digits for 0.
  SignedHex4(text, offset_ != nullptr ? ScaledReal(*offset_, 0.01, -4096, 4096) : 0);
  return text.Char('C').Channel(channel_).Result();
}

void SetCjcOffsetCommand::Set(const float* offset) { offset_ = offset; }

ModuleResult SetCjcOffsetCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '$', 9);
  text.Char('9');
  // Same digits as the channel form but a much narrower range, at most 1.27 either way, and no
  // channel behind them.
  SignedHex4(text, offset_ != nullptr ? ScaledReal(*offset_, 0.01, -127, 127) : 0);
  return text.Result();
}

}  // namespace velmora::modules
