#pragma once
// One request of the serial module protocol. Modules on a serial line answer
// an ASCII request-reply protocol: the host sends a request, the addressed
// module one reply, each ended by CR. A request is the lead character, two
// upper-case hex address characters ("**" for a broadcast), a body, with the
// checksum flag two hex digits of the low 8 bits of the byte sum, and CR.
//
// ModuleCommandInterface is what the serial driver sees of a command; it
// crosses library boundaries, so its two slots keep their order. ModuleCommand
// adds the body (Format) and the reading of an accepted reply (ParseData).
// Commands own nothing: the values a request carries and a reply fills belong
// to the channel group that created the command, which holds the command by
// its own type (there is no virtual destructor, and none may be added).
//
// No lock: the serial driver builds requests and parses replies under the
// port's DriverLock, the lock under which the groups' Exchange runs.
#include <cstdint>

namespace velmora::modules {

// The result of every command operation and of one exchange in the driver.
enum ModuleResult : int32_t {
  kResultOk = 0,
  kResultMismatch = 1,       // the module reports another model
  kResultTimeout = 100,      // the driver: no complete reply in time
  kResultBufferFull = 101,   // a request does not fit, or the reply area is full
  kResultChecksum = 102,
  kResultCommandError = 103, // refused ('?') or another module's address
  kResultLoneBang = 104,     // the reply is only '!'
  kResultIncomplete = 105,   // no CR yet: keep reading
  kResultError = 106,        // the driver's own failures
};

// Bits of a command's flags.
constexpr int32_t kFlagNoAddressCheck = 1;  // backplane modules
constexpr int32_t kFlagChecksum = 2;
constexpr int32_t kFlagBroadcast = 4;
constexpr int32_t kFlagAlwaysParse = 8;     // replies without address characters

constexpr char kCarriageReturn = '\r';

// The serial driver's view of a command. Slot order is fixed.
class ModuleCommandInterface {
 public:
  // Judges the NUL-terminated reply in an area of `size` bytes (the area's
  // size, not the reply's length); nothing outside the area is read.
  virtual ModuleResult ParseReply(const char* reply, uint32_t size) = 0;
  // The complete request, checksum and CR included, into a zeroed buffer.
  virtual ModuleResult BuildRequest(char* buffer, uint32_t size) = 0;

 protected:
  ~ModuleCommandInterface() = default;
};

class ModuleCommand : public ModuleCommandInterface {
 public:
  // Formats the low 8 bits of the address as two upper-case hex digits.
  ModuleCommand(uint8_t address, int32_t flags);

  ModuleResult ParseReply(const char* reply, uint32_t size) override;
  ModuleResult BuildRequest(char* buffer, uint32_t size) override;
  // An accepted reply (same area rules as ParseReply); the base reads nothing.
  virtual ModuleResult ParseData(const char* reply, uint32_t size);
  // The body from position 0, the two address places left NUL; the base
  // writes nothing.
  virtual ModuleResult Format(char* buffer, uint32_t size);

  int32_t flags() const { return flags_; }
  const char* address() const { return address_; }

 protected:
  ~ModuleCommand() = default;
  void AddFlags(int32_t flags) { flags_ |= flags; }

 private:
  char address_[2];
  int32_t flags_;
};

// The low 8 bits of the sum of the first `length` bytes.
uint8_t Checksum(const char* text, uint32_t length);

// The length of the token at `text`: up to the NUL or the first character of
// `delimiters`, a delimiter in the first place belonging to the token. The
// stopping place goes to `end` when given. 0 for a null text or set.
uint32_t TokenLength(const char* text, const char* delimiters, const char** end = nullptr);

// The data of a reply within its area: from the first character up to, not
// including, the CR and (with the checksum flag) the two checksum digits.
uint32_t ReplyDataLength(const char* reply, uint32_t size, int32_t flags);

// Reads `count` characters at `position` of data of `length` characters (the
// part inside the data; missing characters read as nothing) as a number.
uint32_t HexField(const char* data, uint32_t length, uint32_t position, uint32_t count);
double DecimalField(const char* data, uint32_t length, uint32_t position, uint32_t count);

// One value per channel from the reply's second character: tokens of `width`
// characters, or split before each sign when `width` is 0; each as a REAL
// (its bits stored) with `is_float`, else as unsigned hex. Missing values are
// 0. Reads nothing past the reply's data.
void ReadValueList(const char* reply, uint32_t size, int32_t flags, uint32_t* values, uint32_t count,
                   uint32_t width, bool is_float);

}  // namespace velmora::modules
