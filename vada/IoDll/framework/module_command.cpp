/*
 * Frames requests and checks replies, leaving the command-specific text to the virtual Format and
 * ParseData. BuildRequest runs Format first and then adds address, checksum and CR; ParseReply
 * tests the same parts from the end backwards before it hands the reply on. The free functions
 * below cut numbers out of a reply by position, working on small zeroed copies because the reply
 * area may hold no NUL.
 */
#include "module_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/hex_digit.h"

namespace velmora::modules {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// A token is copied into a zeroed text of this size before conversion.
constexpr uint32_t kTokenText = 16;

// Returns `size` itself when the area holds no NUL, which BuildRequest uses to detect a missing
// terminator.
uint32_t TextLength(const char* text, uint32_t size) {
  return text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, size));
}

// The characters of [position, position + count) that lie inside the data,
// at most 15 of them, in a zeroed text.
void CopyToken(const char* data, uint32_t length, uint32_t position, uint32_t count, char (&text)[kTokenText]) {
  std::memset(text, 0, sizeof text);
  if (data == nullptr || position >= length) return;
  // Compared by subtraction, so a large `count` cannot overflow a sum; the test above keeps the
  // difference positive.
  uint32_t n = length - position < count ? length - position : count;
  if (n > kTokenText - 1) n = kTokenText - 1;
  std::memcpy(text, data + position, n);
}

}  // namespace

// The two digits are stored without a NUL, so address() is not a C string. Address 0x1A gives '1'
// and 'A'.
ModuleCommand::ModuleCommand(uint8_t address, int32_t flags)
    : address_{kHexDigits[address >> 4], kHexDigits[address & 0xF]}, flags_(flags) {}

ModuleResult ModuleCommand::ParseData(const char*, uint32_t) { return kResultOk; }

ModuleResult ModuleCommand::Format(char*, uint32_t) { return kResultOk; }

ModuleResult ModuleCommand::BuildRequest(char* buffer, uint32_t size) {
  // The lead character, the two address places and a terminator at least.
  if (buffer == nullptr || size < 4) return kResultBufferFull;
  const ModuleResult formatted = Format(buffer, size);
  if (formatted != kResultOk) return formatted;
  const bool broadcast = (flags_ & kFlagBroadcast) != 0;
  // The address must go in before the length is taken: Format leaves these two places NUL, and the
  // text would otherwise seem to end after the lead character.
  buffer[1] = broadcast ? '*' : address_[0];
  buffer[2] = broadcast ? '*' : address_[1];
  uint32_t length = TextLength(buffer, size);
  if (length >= size) return kResultBufferFull;  // Format left no terminator
  if ((flags_ & kFlagChecksum) != 0) {
    // Two digits and a NUL must still fit.
    if (length >= size - 2) return kResultBufferFull;
    // The sum covers lead character, address and body, but not the CR. For "$013" it is 0x24 +
    // 0x30 + 0x31 + 0x33 = 0xB8, so "B8" is appended.
    const uint8_t sum = Checksum(buffer, length);
    buffer[length++] = kHexDigits[sum >> 4];
    buffer[length++] = kHexDigits[sum & 0xF];
    buffer[length] = '\0';
  }
  if (length >= size - 1) return kResultBufferFull;
  buffer[length] = kCarriageReturn;
  buffer[length + 1] = '\0';
  return kResultOk;
}

ModuleResult ModuleCommand::ParseReply(const char* reply, uint32_t size) {
  const uint32_t length = TextLength(reply, size);
  // The CR has to be the last character before the NUL or the end of the area; text after it also
  // counts as incomplete.
  if (length == 0 || reply[length - 1] != kCarriageReturn) return kResultIncomplete;
  uint32_t n = length - 1;
  if ((flags_ & kFlagChecksum) != 0) {
    if (n < 2) return kResultChecksum;
    const int high = HexDigitValue(reply[n - 2]);
    const int low = HexDigitValue(reply[n - 1]);
    // The digits are compared with the sum of everything before them, and a character that is no
    // hex digit fails like a wrong sum.
    if (high < 0 || low < 0 || ((high << 4) | low) != Checksum(reply, n - 2)) return kResultChecksum;
    n -= 2;
  }
  // Tested after the checksum is taken off and before the flags, so even a command that parses
  // every reply never sees a lone '!'.
  if (n == 1 && reply[0] == '!') return kResultLoneBang;
  // This flag skips both the '?' and the address test, while the next one skips the address test
  // only.
  if ((flags_ & kFlagAlwaysParse) != 0) return ParseData(reply, size);
  if (n > 0 && reply[0] == '?') return kResultCommandError;
  if ((flags_ & kFlagNoAddressCheck) != 0) return ParseData(reply, size);
  if (n < 3 || reply[1] != address_[0] || reply[2] != address_[1]) return kResultCommandError;
  // ParseData gets the whole area, CR and checksum digits included; ReplyDataLength takes them
  // off.
  return ParseData(reply, size);
}

uint8_t Checksum(const char* text, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += static_cast<uint8_t>(text[i]);
  return static_cast<uint8_t>(sum);
}

// With "+-" as delimiters, "+1.5-2.0" gives 4: the leading sign is stepped over and the second one
// stops the count. The text must be NUL-terminated.
uint32_t TokenLength(const char* text, const char* delimiters, const char** end) {
  if (text == nullptr || delimiters == nullptr) return 0;
  const char* p = text;
  if (*p != '\0') ++p;  // a delimiter in the first place belongs to the token
  while (*p != '\0' && std::strchr(delimiters, *p) == nullptr) ++p;
  if (end != nullptr) *end = p;
  return static_cast<uint32_t>(p - text);
}

uint32_t ReplyDataLength(const char* reply, uint32_t size, int32_t flags) {
  uint32_t length = TextLength(reply, size);
  if (length > 0 && reply[length - 1] == kCarriageReturn) --length;
  // Without the lower bound a short reply would wrap the unsigned length to a huge value.
  if ((flags & kFlagChecksum) != 0) length = length >= 2 ? length - 2 : 0;
  return length;
}

uint32_t HexField(const char* data, uint32_t length, uint32_t position, uint32_t count) {
  char text[kTokenText];
  CopyToken(data, length, position, count, text);
  // An empty token converts to 0, and conversion stops at the first character that is not part of
  // a number.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

double DecimalField(const char* data, uint32_t length, uint32_t position, uint32_t count) {
  char text[kTokenText];
  CopyToken(data, length, position, count, text);
  return std::strtod(text, nullptr);
}

void ReadValueList(const char* reply, uint32_t size, int32_t flags, uint32_t* values, uint32_t count,
                   uint32_t width, bool is_float) {
  if (values == nullptr) return;
  const uint32_t length = ReplyDataLength(reply, size, flags);
  uint32_t position = 1;  // the lead character is skipped
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t token = width;
    if (token == 0) {
      // The sign split runs on a copy bounded by the data, never on the area.
      char rest[kTokenText * 8] = {};
      if (position < length) {
        const uint32_t n = length - position < sizeof rest - 1 ? length - position : sizeof rest - 1;
        std::memcpy(rest, reply + position, n);
      }
      // An exhausted reply gives an empty copy and a token of 0, so the position stays put and the
      // remaining values become 0.
      token = TokenLength(rest, "+-");
    }
    if (is_float) {
      const float value = static_cast<float>(DecimalField(reply, length, position, token));
      // The bits are copied, not converted, because the slot is an unsigned integer that holds a
      // REAL.
      std::memcpy(&values[i], &value, sizeof value);
    } else {
      values[i] = HexField(reply, length, position, token);
    }
    // With width 4, ">12345678" is read at positions 1 and 5, giving 0x1234 and 0x5678. The full
    // width is stepped over even when CopyToken kept only 15 characters.
    position += token;
  }
}

}  // namespace velmora::modules
