// Golden tables of the module protocol: requests as the modules expect them
// byte for byte, and the reply checks in their order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analog_input_commands.h"
#include "analog_output_commands.h"
#include "common/driver_trace.h"
#include "concat.h"
#include "digital_commands.h"
#include "request_text.h"
#include "system_commands.h"

namespace velmora::modules {
namespace {

// No flags set: requests go out without a checksum, and replies are checked for the module's
// address.
constexpr int32_t kNone = 0;
constexpr uint32_t kArea = 128;

// A broadcast request of the lead character alone, as the host-alive request.
class AliveCommand final : public ModuleCommand {
 public:
  // The address 0 does not show in the request: the broadcast flag puts "**" where the two address
  // digits would stand.
  explicit AliveCommand(int32_t flags) : ModuleCommand(0, flags | kFlagBroadcast) {}
  ModuleResult Format(char* buffer, uint32_t size) override { return RequestText(buffer, size, '~', 4).Result(); }
};

// The request with its CR shown as "\r", or "error N".
std::string Build(ModuleCommand& command, uint32_t size = kArea) {
  // The buffer is exactly as large as the size passed on, so a test can probe the smallest size
  // that works. The zero fill ends the text even where a request would leave its terminator out.
  std::vector<char> buffer(size, '\0');
  const ModuleResult result = command.BuildRequest(buffer.data(), size);
  if (result != kResultOk) return "error " + std::to_string(result);
  return std::string(buffer.data());
}

// A reply in a zeroed 128-byte area.
ModuleResult Parse(ModuleCommand& command, const std::string& reply) {
  // The copy is not checked against the area, so a reply must stay below 128 characters to keep a
  // NUL behind it.
  char area[kArea] = {};
  std::memcpy(area, reply.data(), reply.size());
  return command.ParseReply(area, kArea);
}

// Value lists are stored as 32-bit words; this reads a word's bit pattern as a float, with no
// numeric conversion.
float Real(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The checksum is the sum of the characters before it, as two hex digits: "$012" is 0x24 + 0x30 +
// 0x31 + 0x32 = 0xB7, and "~**" is 0x7E + 0x2A + 0x2A = 0xD2. The address is sent in hex, so 10
// becomes 0A.
TEST(ModuleRequest, FramesAddressChecksumAndBroadcast) {
  ReadConfigurationCommand plain(1, kNone), summed(1, kFlagChecksum), ten(10, kNone), top(255, kNone);
  AliveCommand alive(kNone), alive_summed(kFlagChecksum);
  EXPECT_EQ(Build(plain), "$012\r");
  EXPECT_EQ(Build(summed), "$012B7\r");
  EXPECT_EQ(Build(ten), "$0A2\r");
  EXPECT_EQ(Build(top), "$FF2\r");
  EXPECT_EQ(Build(alive), "~**\r");
  EXPECT_EQ(Build(alive_summed), "~**D2\r");
  EXPECT_EQ(Checksum("$012", 4), 0xB7);
}

TEST(ModuleRequest, NeedsRoomForChecksumCrAndTerminator) {
  ReadConfigurationCommand plain(1, kNone), summed(1, kFlagChecksum);
  // "$012" is 4 characters: the CR needs a fifth place and a free byte behind it.
  EXPECT_EQ(Build(plain, 5), "error 101");
  // Six bytes are the exact minimum: four characters, the CR and the terminator.
  EXPECT_EQ(Build(plain, 6), "$012\r");
  // The checksum adds two characters, which moves the minimum to 4 + 2 + 1 + 1 = 8; seven is one
  // short.
  EXPECT_EQ(Build(summed, 7), "error 101");
  EXPECT_EQ(Build(summed, 8), "$012B7\r");
  EXPECT_EQ(Build(plain, 3), "error 101");
  char unused = 0;
  // A null buffer and a size of zero are refused with a result code before a byte is written.
  EXPECT_EQ(plain.BuildRequest(nullptr, 64), kResultBufferFull);
  EXPECT_EQ(plain.BuildRequest(&unused, 0), kResultBufferFull);
}

TEST(ModuleRequest, SystemGroupRequests) {
  SetHostWatchdogCommand ten_seconds(1, kNone), off(1, kNone);
  // 10000 ms are 100 tenths of a second, 0x64, behind the enable digit 1. A time of 0 sends the
  // enable digit 0 and 00.
  ten_seconds.Set(10000);
  off.Set(0);
  EXPECT_EQ(Build(ten_seconds), "~013164\r");
  EXPECT_EQ(Build(off), "~013000\r");

  ResetWatchdogCommand reset(2, kNone);
  ReadModuleNameCommand name(2, kNone);
  EXPECT_EQ(Build(reset), "~021\r");
  // No expected id is set here: it takes part in checking the reply, not in the request.
  EXPECT_EQ(Build(name), "$02M\r");

  // brask08 with checksum and data format 2: the format byte is 42.
  const uint8_t address = 1, type = 0x30, baud = 6, high = 0, format = 2, setting = 0, top = 0;
  SetConfigurationCommand write(1, kFlagChecksum);
  write.Set(&address, &type, &baud, &high, &format, &setting, &top, FormatLayout::kBit5);
  char digits[3];
  // The sum runs over the 11 characters in front of the digits: 0x216 in full, of which the low
  // byte 16 is sent.
  std::snprintf(digits, sizeof digits, "%02X", Checksum("%0101300642", 11));
  EXPECT_EQ(Build(write), "%0101300642" + std::string(digits) + "\r");
}

std::vector<std::string> traces;
// Keeps the format string and drops the arguments, so tests can count traces but not compare their
// final text.
void CaptureTrace(const char* text, ...) { traces.emplace_back(text); }

TEST(ModuleRequest, HostWatchdogAboveTheModulesRangeIsSentAsTheLongest) {
  traces.clear();
  SetTracePrintFunction(&CaptureTrace);
  SetHostWatchdogCommand longest(1, kNone), over(1, kNone);
  // 25500 ms is exactly 255 tenths, FF: the limit itself passes without a trace, so the one trace
  // counted below comes from 30000.
  longest.Set(25500);
  over.Set(30000);  // "%.2X" of 300 would have sent 12, a 1.8 s watchdog
  EXPECT_EQ(Build(longest), "~0131FF\r");
  EXPECT_EQ(Build(over), "~0131FF\r");
  EXPECT_EQ(traces.size(), 1u);
  // Takes the capturing sink out again so that later tests do not add to the shared vector. The
  // EXPECT checks above do not leave the test early, so this line is reached even when they fail.
  SetTracePrintFunction(nullptr);
}

TEST(ModuleRequest, ConfigurationWriteLayoutsAndMissingPairs) {
  const uint8_t address = 3, type = 0x08, baud = 0x3F, high = 3, format = 1, bits = 0xA, top = 1;
  // The third pair is the same in each row: high bits 3 above baud code 0x3F give 0xC0 + 0x3F =
  // FF. The last pair starts from format 1 and the top bit, 0x81. Setting 0xA at bits 2-5 adds
  // 0x28 for A9, and the checksum flag adds 0x40 for C1.
  struct Case {
    FormatLayout layout;
    int32_t flags;
    const char* expected;
  } cases[] = {
      {FormatLayout::kBit5, kNone, "%030308FF81\r"},          // bit 0 of 0xA is 0
      {FormatLayout::kBits2To5, kNone, "%030308FFA9\r"},      // 0xA at bits 2-5
      {FormatLayout::kBit2, kFlagChecksum, "%030308FFC1"},    // bit 6 for the checksum
  };
  for (const Case& c : cases) {
    SetConfigurationCommand write(3, c.flags);
    write.Set(&address, &type, &baud, &high, &format, &bits, &top, c.layout);
    // Compares the beginning alone, because the request with a checksum goes on with its digits
    // and CR after the expected text.
    EXPECT_EQ(Build(write).substr(0, std::strlen(c.expected)), c.expected);
  }
  // Tolm analog outputs: format 0, bits A, no checksum: FF 28.
  const uint8_t zero = 0;
  // The request is addressed to 01, the module's present address, while the first pair carries the
  // new address 03.
  SetConfigurationCommand tolm(1, kNone);
  tolm.Set(&address, &type, &baud, &zero, &zero, &bits, &zero, FormatLayout::kBits2To5);
  EXPECT_EQ(Build(tolm), "%0103083F28\r");

  SetConfigurationCommand partial(1, kNone);
  // The missing baud code ends the request after the type pair. The format pair is left out
  // although its values are set, since a pair's place in the text gives it its meaning.
  partial.Set(&address, &type, nullptr, nullptr, &format, &bits, &top, FormatLayout::kBit5);
  EXPECT_EQ(Build(partial), "%010308\r");
  EXPECT_EQ(Build(partial, 11), "error 101");  // smaller than the 12-byte template
}

TEST(ModuleRequest, ChannelRequests) {
  // The display command keeps a pointer to its REAL and reads it when the request is built, so
  // these values have to live until the loop at the end of the test.
  const float quarter = 0.25F, zero = 0.0F, minus_fifty = -50.0F, one_and_half = 1.5F, twelve = 12.5F,
              huge = 250.0F, minus_huge = -250.0F, temp = -3.25F, offset = -0.5F;
  const uint32_t bits = 0x5A, dint = 42;
  uint32_t real_bits;
  std::memcpy(&real_bits, &twelve, sizeof real_bits);
  const uint8_t enable = 1, out_byte = 0x3C;

  ClearMinMaxCommand clear_min(1, kNone);
  // Channel 17 is 0x11 and goes out as the single digit 1; the true selects the letter L.
  clear_min.Set(17, true);
  SetChannelCjcOffsetCommand cjc_quarter(1, kNone), cjc_zero(1, kNone), cjc_low(1, kNone);
  // Offsets are sent in hundredths as four hex digits: 0.25 is 25, 0019. Zero takes the minus
  // sign. -50.0 would be -5000 but stops at F000, which is -4096 in 16 bits.
  cjc_quarter.Set(2, &quarter);
  cjc_zero.Set(2, &zero);
  cjc_low.Set(2, &minus_fifty);
  SetCjcOffsetCommand module_cjc(1, kNone);
  // -0.5 is -50 hundredths, FFCE as a 16-bit two's complement number, and the minus sign is still
  // written in front.
  module_cjc.Set(&offset);
  WriteLedValueCommand led_small(1, kNone), led_mid(1, kNone), led_big(1, kNone), led_low(1, kNone);
  // The text stays at seven characters, so decimals give way to leading digits: 1.5 is "+1.5000"
  // and 12.5 is "+12.500". The values of 250 and -250 are limited to 99.99 either way.
  led_small.Set("9", &one_and_half);
  led_mid.Set("9", &twelve);
  led_big.Set("9", &huge);
  led_low.Set("9", &minus_huge);
  WriteChannelTempCommand temp_write(1, kNone);
  // -3.25 is -32.5 tenths; it is sent as -32, the byte E0.
  temp_write.Set(3, &temp);
  SetChannelRangeCommand range(1, kNone);
  // Two characters of the range code are sent; the X behind them is dropped.
  range.Set(4, "0DX");
  SetAlarmCommand alarm(1, kNone);
  alarm.Set(1, 1, "+0050.00", 'M', '1');
  ClearAlarmCommand clear_alarm(1, kNone);
  // The second argument picks the alarm: 0 sends H here, and 1 sends L in the disable request
  // below.
  clear_alarm.Set(5, 0);
  DisableAlarmCommand disable_alarm(1, kNone);
  disable_alarm.Set(5, 1);
  SetTypeCoefficientCommand coefficient(1, kNone);
  coefficient.Set("20", "+1.00000", 2);
  EnableCjcCommand cjc_on(1, kNone);
  cjc_on.Set(&enable);
  WriteOutputCommand fixed(1, kNone), real_out(1, kNone);
  fixed.SetFixed(1, "+05.000");
  // The word holds the bits of a REAL, which the last argument tells, so it is printed as 12.5.
  // The single output below passes false and its word is printed as the integer 42.
  real_out.SetValue(0, &real_bits, "%+07.3f", true);
  WriteSingleOutputCommand single(1, kNone);
  single.SetValue(&dint, "%04d", false);
  // With true both characters of the code are sent, "32"; with false the first alone, "3".
  SetOutputRangeCommand out_range(1, kNone), out_range_one(1, kNone);
  out_range.Set(1, "32", 'S', true);
  out_range_one.Set(1, "32", 'S', false);
  StoreOutputPresetCommand preset(1, kNone), preset_channel(1, kNone);
  preset_channel.Set(3, true);
  StoreOutputSecondPresetCommand second(1, kNone);
  second.Set(2, true);
  SetChannelMaskCommand mask(1, kNone);
  mask.Set(0x81);
  WriteDigitalDataCommand data12(1, kNone);
  // Twelve outputs take three hex digits, so 0x5A is padded to 05A.
  data12.Set(&bits, 12);
  WriteDigitalOutputsCommand outputs(1, kNone);
  outputs.Set(&out_byte);
  StoreDigitalPresetCommand safe(1, kNone);
  safe.Set(1);
  SetDigitalPresetsCommand presets(1, kNone);
  presets.Set(0x0F, 0xF0);
  ReadCounterCommand counter(1, kNone), counter2(1, kNone);
  // A null target is enough here because the request is built and no reply is parsed. The first
  // flag of the second counter widens its channel to two digits, 1A.
  counter.Set(1, nullptr, false, false);
  counter2.Set(0x1A, nullptr, true, true);
  ClearCounterCommand clear_counter(1, kNone);
  clear_counter.Set(2, true);
  ReadEventCounterCommand event(1, kNone);
  event.Set(3, nullptr);
  ClearEventCounterCommand clear_event(1, kNone);
  clear_event.Set(3);
  ReadMinMaxCommand max(1, kNone);
  ReadDigitalIoCommand dio(1, kNone);
  SetLedControlCommand led_mode(1, kNone);
  led_mode.Set("H");

  // Order does not matter here: each entry is built on its own and compared with its whole text,
  // CR included.
  const std::vector<std::pair<ModuleCommand*, const char*>> table = {
      {&clear_min, "@01CL1\r"},       {&cjc_quarter, "$019+0019C2\r"}, {&cjc_zero, "$019-0000C2\r"},
      {&cjc_low, "$019-F000C2\r"},    {&module_cjc, "$019-FFCE\r"},    {&led_small, "$019+1.5000\r"},
      {&led_mid, "$019+12.500\r"},    {&led_big, "$019+99.990\r"},     {&led_low, "$019-99.990\r"},
      {&temp_write, "@01A2C3TE0\r"},  {&range, "$017C4R0D\r"},         {&alarm, "@01LO+0050.00C1MO1\r"},
      {&clear_alarm, "@01CHC5\r"},    {&disable_alarm, "@01DLC5\r"},   {&coefficient, "@01SCT20C+1.00000\r"},
      {&cjc_on, "~01C1\r"},           {&fixed, "#011+05.000\r"},       {&real_out, "#010+12.500\r"},
      {&single, "#010042\r"},         {&out_range, "$019132S\r"},      {&out_range_one, "$01913S\r"},
      {&preset, "$014\r"},            {&preset_channel, "$0143\r"},    {&second, "~0152\r"},
      {&mask, "@01BB81\r"},           {&data12, "@0105A\r"},           {&outputs, "@01DO3C\r"},
      {&safe, "~015S\r"},             {&presets, "~0150FF0\r"},        {&counter, "#011\r"},
      {&counter2, "#011A\r"},         {&clear_counter, "$01C02\r"},    {&event, "@01REC3\r"},
      {&clear_event, "@01CEC3\r"},    {&max, "@01RH\r"},               {&dio, "@01DI\r"},
      {&led_mode, "$018H\r"},
  };
  for (const auto& [command, expected] : table) EXPECT_EQ(Build(*command), expected);
}

TEST(ModuleReply, ChecksInOrder) {
  // One command for each way of checking: with a checksum, without one, and without the address
  // check. The last accepts "!00B08P" although the command was made for address 1.
  ReadModuleNameCommand summed(1, kFlagChecksum), plain(1, kNone), backplane(1, kFlagNoAddressCheck);
  summed.Set("B08P");
  plain.Set("B08P");
  backplane.Set("B08P");
  // This command takes "?01" as a good reply where the name command reports an error, but a lone
  // "!" is still told apart.
  ReadAnalogInputsCommand always(1, kNone);
  const uint8_t sum = Checksum("!01B08P", 7);
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", sum);
  // The rows pin the order of the checks. A missing CR comes first, then the checksum: "!" alone
  // fails it when digits are expected, while "!21" passes it and is then found to be a lone bang.
  // The lead character and address follow, and the name is compared last, as a prefix, so "B08PX"
  // passes and "B0" does not.
  struct Case {
    ModuleCommand* command;
    std::string reply;
    ModuleResult expected;
  } cases[] = {
      {&plain, "!01B08P", kResultIncomplete},
      {&plain, "", kResultIncomplete},
      {&summed, "!01B08P00\r", kResultChecksum},
      {&summed, "!\r", kResultChecksum},
      {&summed, testing_support::Concat("!01B08P", digits, "\r"), kResultOk},
      {&plain, "!\r", kResultLoneBang},
      {&summed, testing_support::Concat("!", "21", "\r"), kResultLoneBang},  // '!' is 0x21
      {&always, "!\r", kResultLoneBang},
      {&plain, "?01\r", kResultCommandError},
      {&backplane, "?01\r", kResultCommandError},
      {&always, "?01\r", kResultOk},
      {&plain, "!02B08P\r", kResultCommandError},
      {&backplane, "!00B08P\r", kResultOk},
      {&plain, "!0\r", kResultCommandError},
      {&plain, "!01B08P\r", kResultOk},
      {&plain, "!01B08PX\r", kResultOk},
      {&plain, "!01B07\r", kResultMismatch},
      {&plain, "!01B0\r", kResultMismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(*c.command, c.reply), c.expected) << c.reply;
}

TEST(ModuleReply, StaysInsideTheReplyArea) {
  ReadModuleNameCommand name(1, kNone);
  name.Set("B08P");
  // An area filled to its end without a NUL: the CR is the area's last byte.
  const char full[8] = {'!', '0', '1', 'B', '0', '8', 'P', '\r'};
  EXPECT_EQ(name.ParseReply(full, sizeof full), kResultOk);
  // One byte less cuts off the CR, and the reply counts as incomplete although the CR still lies
  // in memory behind the area.
  EXPECT_EQ(name.ParseReply(full, 7), kResultIncomplete);
  EXPECT_EQ(name.ParseReply(nullptr, 128), kResultIncomplete);
  // The expected id is longer than what the area holds.
  const char short_reply[5] = {'!', '0', '1', 'B', '\r'};
  // The CR ends the data after "B", so comparing the four characters of the id must stop there and
  // not run past the five bytes.
  EXPECT_EQ(name.ParseReply(short_reply, sizeof short_reply), kResultMismatch);
}

TEST(ModuleReply, ValueLists) {
  uint32_t values[3] = {7, 7, 7};
  ReadAnalogInputsCommand by_sign(1, kNone), by_width(1, kNone), summed(1, kFlagChecksum);
  // A width of 0 splits the list at the signs, and true stores each value as REAL bits. The other
  // form below cuts fixed groups of four hex digits: 00FF is 255 and 1234 is 4660.
  by_sign.Set(values, 2, 0, true);
  EXPECT_EQ(Parse(by_sign, ">+001.23-004.50\r"), kResultOk);
  EXPECT_FLOAT_EQ(Real(values[0]), 1.23F);
  EXPECT_FLOAT_EQ(Real(values[1]), -4.5F);

  by_width.Set(values, 2, 4, false);
  EXPECT_EQ(Parse(by_width, ">00FF1234\r"), kResultOk);
  EXPECT_EQ(values[0], 255u);
  EXPECT_EQ(values[1], 4660u);

  // The checksum digits after the last value are not part of it.
  summed.Set(values, 2, 0, true);
  const std::string data = ">+001.23-004.50";
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", Checksum(data.data(), static_cast<uint32_t>(data.size())));
  // The digits here are E1. Left on the last value they would make "-004.50E1", a valid number in
  // exponent form that reads -45.
  EXPECT_EQ(Parse(summed, data + digits + "\r"), kResultOk);
  EXPECT_FLOAT_EQ(Real(values[1]), -4.5F);

  // Fewer values than channels: the missing ones read 0.
  by_width.Set(values, 3, 4, false);
  // The words still hold earlier contents, the third its initial 7, so the zeros checked below
  // must have been written by this parse.
  EXPECT_EQ(Parse(by_width, ">0001\r"), kResultOk);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 0u);
  EXPECT_EQ(values[2], 0u);

  const char* end = nullptr;
  // The leading sign does not end its own token: the length of 7 covers "+012.50", and the end
  // pointer stops at the next sign.
  EXPECT_EQ(TokenLength("+012.50-003.10", "+-", &end), 7u);
  EXPECT_STREQ(end, "-003.10");
  EXPECT_EQ(TokenLength(nullptr, "+-"), 0u);
  EXPECT_EQ(TokenLength("", "+-"), 0u);
}

TEST(ModuleReply, FieldReaders) {
  uint8_t type = 0, baud = 0, high = 0, format = 0, setting = 0, top = 0;
  ReadConfigurationCommand read(1, kNone);
  read.Set(&type, &baud, &high, &format, &setting, &top, FormatLayout::kBits2To5);
  // C6 is 11 000110 in binary: high bits 3, baud code 6. AA is 1 0 1010 10: top bit 1, checksum
  // bit 0, setting 0xA at bits 2-5 and format 2.
  EXPECT_EQ(Parse(read, "!0130C6AA\r"), kResultOk);
  EXPECT_EQ(type, 0x30);
  EXPECT_EQ(baud, 0x06);
  EXPECT_EQ(high, 3);
  EXPECT_EQ(format, 2);
  EXPECT_EQ(setting, 0xA);
  EXPECT_EQ(top, 1);

  uint32_t first = 0, second = 0;
  ReadDigitalDataCommand bytes(1, kNone), words(1, kNone);
  // The widths are in bits, four to a hex digit: 8 and 8 split "12AB" into 12 and AB, 16 and 16
  // take four digits each.
  bytes.Set(&first, 8, &second, 8);
  EXPECT_EQ(Parse(bytes, ">12AB\r"), kResultOk);
  EXPECT_EQ(first, 0x12u);
  EXPECT_EQ(second, 0xABu);
  words.Set(&first, 16, &second, 16);
  EXPECT_EQ(Parse(words, ">1234ABCD\r"), kResultOk);
  EXPECT_EQ(first, 0x1234u);
  EXPECT_EQ(second, 0xABCDu);

  uint8_t out = 0, in = 0;
  ReadDigitalIoCommand dio(1, kNone);
  ReadDigitalIoShiftedCommand shifted(1, kNone);
  dio.Set(&out, &in);
  // The first byte of the reply goes to the inputs and the second to the outputs, the reverse of
  // the argument order in Set.
  EXPECT_EQ(Parse(dio, "!01A55A\r"), kResultOk);
  EXPECT_EQ(out, 0x5A);
  EXPECT_EQ(in, 0xA5);
  shifted.Set(&out, &in);
  // The x stands for one character between address and data, which this variant skips.
  EXPECT_EQ(Parse(shifted, "!01xC33C\r"), kResultOk);
  EXPECT_EQ(out, 0x3C);
  EXPECT_EQ(in, 0xC3);

  uint32_t count = 0;
  ReadCounterCommand counter(1, kNone), long_counter(1, kNone);
  counter.Set(0, &count, false, false);
  // Counts are read as hex, so "00123" is 0x123 and not 123. The long form set below takes eight
  // digits.
  EXPECT_EQ(Parse(counter, "!0100123\r"), kResultOk);
  EXPECT_EQ(count, 0x123u);
  long_counter.Set(0, &count, false, true);
  EXPECT_EQ(Parse(long_counter, "!01000A0000\r"), kResultOk);
  EXPECT_EQ(count, 0xA0000u);
  ReadEventCounterCommand event(1, kNone);
  event.Set(0, &count);
  // The largest 32-bit count has to come through whole; a signed conversion could not hold it.
  EXPECT_EQ(Parse(event, "!01FFFFFFFF\r"), kResultOk);
  EXPECT_EQ(count, 0xFFFFFFFFu);

  float cjc = 0;
  ReadCjcCommand read_cjc(1, kNone);
  read_cjc.Set(&cjc);
  EXPECT_EQ(Parse(read_cjc, ">+025.40\r"), kResultOk);
  EXPECT_FLOAT_EQ(cjc, 25.4F);
}

}  // namespace
}  // namespace velmora::modules
