/*
 * Builds the request texts of the digital input, output and counter commands and decodes the
 * replies of those that read. Set stores raw pointers or plain values, Format turns them into the
 * request, and ParseData, where a command has one, writes the decoded hex field through the stored
 * pointer. The pointers are followed only when a request is formatted or a reply parsed, so their
 * targets must outlive that use, and a value changed after Set is the one sent. A null target is
 * skipped by a reader, and a null source is sent as zero by a writer.
 */
#include "digital_commands.h"

#include "request_text.h"

namespace velmora::modules {
namespace {

// A counter number as "%02X" or "%X".
RequestText& CounterNumber(RequestText& text, uint32_t counter, bool two_digits) {
  return text.Hex(counter, two_digits ? 2 : 1);
}

}  // namespace

void ReadDigitalDataCommand::Set(uint32_t* first, uint32_t first_bits, uint32_t* second, uint32_t second_bits) {
  first_ = first;
  first_bits_ = first_bits;
  second_ = second;
  second_bits_ = second_bits;
}

ModuleResult ReadDigitalDataCommand::Format(char* buffer, uint32_t size) {
  // The last argument counts the request's characters plus one: "@AA" has three, so it is 4. The
  // other Format methods count the same way, and a longer request needs a larger number here.
  return RequestText(buffer, size, '@', 4).Result();
}

ModuleResult ReadDigitalDataCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  const uint32_t digits = first_bits_ + second_bits_ > 16 ? 8 : 4;
  const uint32_t n = HexField(reply, length, 1, digits);
  // Whether the number is split depends on the other pointer being set, not on its bit count. With
  // 8 and 8 bits a field of 12AB gives 0x12 to the first and 0xAB to the second; with 16 and 16
  // bits the field has 8 digits and the shift is 16.
  if (first_ != nullptr && first_bits_ != 0) {
    *first_ = second_ != nullptr ? n >> (second_bits_ > 8 ? 16 : 8) : n;
  }
  // Without a first target the second takes the whole number unmasked.
  if (second_ != nullptr && second_bits_ != 0) {
    *second_ = first_ != nullptr ? n & (second_bits_ <= 8 ? 0xFFu : 0xFFFFu) : n;
  }
  return kResultOk;
}

void ReadDigitalIoCommand::Set(uint8_t* first, uint8_t* second) {
  first_ = first;
  second_ = second;
}

ModuleResult ReadDigitalIoCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 6).Text("DI").Result();
}

ModuleResult ReadDigitalIoCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  // Positions count from zero, so in a reply "!010FA0" the first target gets 0xA0 and the second
  // 0x0F.
  if (first_ != nullptr) *first_ = static_cast<uint8_t>(HexField(reply, length, 5, 2));
  if (second_ != nullptr) *second_ = static_cast<uint8_t>(HexField(reply, length, 3, 2));
  return kResultOk;
}

void ReadDigitalIoShiftedCommand::Set(uint8_t* first, uint8_t* second) {
  first_ = first;
  second_ = second;
}

ModuleResult ReadDigitalIoShiftedCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 6).Text("DI").Result();
}

ModuleResult ReadDigitalIoShiftedCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  if (first_ != nullptr) *first_ = static_cast<uint8_t>(HexField(reply, length, 6, 2));
  if (second_ != nullptr) *second_ = static_cast<uint8_t>(HexField(reply, length, 4, 2));
  return kResultOk;
}

void WriteDigitalDataCommand::Set(const uint32_t* bits, uint32_t bit_count) {
  bits_ = bits;
  bit_count_ = bit_count;
}

ModuleResult WriteDigitalDataCommand::Format(char* buffer, uint32_t size) {
  // Rounds up to whole hex digits: 8 bits give 2, 12 give 3 and 13 give 4. The cap at 32 bits
  // keeps the result at 8 digits, the width of the value behind the pointer.
  const int digits = static_cast<int>((bit_count_ > 32 ? 32 : bit_count_) + 3) / 4;
  return RequestText(buffer, size, '@', 4 + digits).Hex(bits_ != nullptr ? *bits_ : 0, digits).Result();
}

void WriteDigitalOutputsCommand::Set(const uint8_t* byte) { byte_ = byte; }

ModuleResult WriteDigitalOutputsCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 8).Text("DO").Hex2(byte_ != nullptr ? *byte_ : 0).Result();
}

void StoreDigitalPresetCommand::Set(int32_t choice) { choice_ = choice; }

ModuleResult StoreDigitalPresetCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '~', 6).Char('5').Char(choice_ != 0 ? 'S' : 'P').Result();
}

void SetDigitalPresetsCommand::Set(uint8_t first, uint8_t second) {
  first_ = first;
  second_ = second;
}

ModuleResult SetDigitalPresetsCommand::Format(char* buffer, uint32_t size) {
  // Both bytes are copies made by Set, so a preset changed later needs another Set before it is
  // sent.
  return RequestText(buffer, size, '~', 9).Char('5').Hex2(first_).Hex2(second_).Result();
}

void ReadCounterCommand::Set(uint32_t counter, uint32_t* count, bool two_digits, bool long_count) {
  counter_ = counter;
  count_ = count;
  two_digits_ = two_digits;
  long_ = long_count;
}

ModuleResult ReadCounterCommand::Format(char* buffer, uint32_t size) {
  // The builder is a named variable because CounterNumber takes a non-const reference, which a
  // temporary cannot bind to.
  RequestText text(buffer, size, '#', two_digits_ ? 6 : 5);
  return CounterNumber(text, counter_, two_digits_).Result();
}

ModuleResult ReadCounterCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  // Five hex digits reach 0xFFFFF, so the short form cannot report a count above 1048575.
  if (count_ != nullptr) *count_ = HexField(reply, length, 3, long_ ? 8 : 5);
  return kResultOk;
}

void ClearCounterCommand::Set(uint32_t counter, bool two_digits) {
  counter_ = counter;
  two_digits_ = two_digits;
}

ModuleResult ClearCounterCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '$', two_digits_ ? 7 : 6);
  text.Char('C');
  return CounterNumber(text, counter_, two_digits_).Result();
}

void ReadEventCounterCommand::Set(uint32_t counter, uint32_t* count) {
  counter_ = counter;
  count_ = count;
}

ModuleResult ReadEventCounterCommand::Format(char* buffer, uint32_t size) {
  // The length leaves room for one counter digit, so the counter number must stay within 0 to 15.
  return RequestText(buffer, size, '@', 8).Text("REC").Hex(counter_, 1).Result();
}

ModuleResult ReadEventCounterCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  if (count_ != nullptr) *count_ = HexField(reply, length, 3, 8);
  return kResultOk;
}

void ClearEventCounterCommand::Set(uint32_t counter) { counter_ = counter; }

ModuleResult ClearEventCounterCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 8).Text("CEC").Hex(counter_, 1).Result();
}

}  // namespace velmora::modules
