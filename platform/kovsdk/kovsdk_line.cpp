/*
 * Turns the text that names a serial port and its framing into checked settings, and those
 * settings into a termios record. ParseLineConfig splits the text at commas and overwrites only
 * the fields that are given, so the defaults come from the LineSettings the caller passes in.
 * ApplyLineSettings relies on the ranges checked there, above all on 5 to 8 data bits. It changes
 * only the record in memory; putting it into force on a device is left to the caller.
 */
#include "kovsdk/kovsdk_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace kovsim {
namespace {

// The B constants are codes and need not equal the rate, hence the table. A rate not listed is
// refused rather than rounded.
bool SpeedOf(unsigned long baud, speed_t* speed) {
  switch (baud) {
    case 50: *speed = B50; return true;
    case 75: *speed = B75; return true;
    case 110: *speed = B110; return true;
    case 134: *speed = B134; return true;
    case 150: *speed = B150; return true;
    case 200: *speed = B200; return true;
    case 300: *speed = B300; return true;
    case 600: *speed = B600; return true;
    case 1200: *speed = B1200; return true;
    case 1800: *speed = B1800; return true;
    case 2400: *speed = B2400; return true;
    case 4800: *speed = B4800; return true;
    case 9600: *speed = B9600; return true;
    case 19200: *speed = B19200; return true;
    case 38400: *speed = B38400; return true;
    case 57600: *speed = B57600; return true;
    case 115200: *speed = B115200; return true;
    case 230400: *speed = B230400; return true;
    case 460800: *speed = B460800; return true;
    case 500000: *speed = B500000; return true;
    case 576000: *speed = B576000; return true;
    case 921600: *speed = B921600; return true;
    case 1000000: *speed = B1000000; return true;
    case 1152000: *speed = B1152000; return true;
    case 1500000: *speed = B1500000; return true;
    case 2000000: *speed = B2000000; return true;
    default: return false;
  }
}

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The first character must be a digit because strtoul itself would accept blanks and a sign, and
// turn "-1" into a huge value. The end check refuses trailing text such as "96x", and errno,
// cleared beforehand, reveals overflow.
bool ParseNumber(const std::string& field, unsigned long* value) {
  if (field.empty() || !std::isdigit(static_cast<unsigned char>(field[0]))) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(field.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

// "com1:,19200,,7" gives port 1, 19200 baud and 7 bits, and leaves parity and stop bits as they
// were in out. Fields are stored as they pass, so after a false result out may be partly changed.
bool ParseLineConfig(const char* text, LineSettings* out) {
  if (text == nullptr || strncasecmp(text, "COM", 3) != 0) return false;
  std::string fields[5];  // port, baud, parity, bits, stop
  size_t count = 0;
  for (const char* p = text + 3;; ++p) {
    if (*p == ',' || *p == '\0') {
      fields[count] = Trim(fields[count]);
      if (*p == '\0') break;
      // The fifth comma would open a sixth field; returning here keeps count a valid index into
      // fields.
      if (++count == 5) return false;  // more fields than a line has
    } else {
      fields[count] += *p;
    }
  }
  std::string& port = fields[0];
  // The optional colon belongs to the port field, as in "COM1:", and has to go before the number
  // is parsed.
  if (!port.empty() && port.back() == ':') port.pop_back();
  unsigned long value = 0;
  if (!ParseNumber(port, &value) || value > 255) return false;
  out->port = static_cast<uint32_t>(value);
  if (!fields[1].empty() && (!ParseNumber(fields[1], &value) || !SpeedOf(value, &out->speed))) return false;
  if (!fields[2].empty()) {
    if (fields[2].size() != 1) return false;
    out->parity = static_cast<char>(std::toupper(static_cast<unsigned char>(fields[2][0])));
    if (std::strchr("NEOMS", out->parity) == nullptr) return false;
  }
  if (!fields[3].empty()) {
    if (!ParseNumber(fields[3], &value) || value < 5 || value > 8) return false;
    out->bits = static_cast<int>(value);
  }
  if (!fields[4].empty()) {
    if (!ParseNumber(fields[4], &value) || (value != 1 && value != 2)) return false;
    out->stop_bits = static_cast<int>(value);
  }
  return true;
}

bool ApplyLineSettings(const LineSettings& s, termios* line) {
  termios& tio = *line;
  cfmakeraw(&tio);
  // Clears every framing bit first, since the record may hold an earlier configuration and the
  // code below only sets bits.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  static constexpr tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
  // 5 to 8 data bits become the index 0 to 3; a value outside that range would read past the
  // table.
  tio.c_cflag |= kSizes[s.bits - 5];
  switch (s.parity) {
    case 'E': tio.c_cflag |= PARENB; break;
    case 'O': tio.c_cflag |= PARENB | PARODD; break;
    // With CMSPAR the parity bit is constant, and PARODD then chooses mark (1) over space (0).
    case 'M': tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 'S': tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
  // With VMIN 0 and VTIME counted in tenths of a second, a read returns as soon as data is there,
  // or with 0 bytes after the wait.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;  // the SDK's read time-out: 100 ms
  return cfsetispeed(&tio, s.speed) == 0 && cfsetospeed(&tio, s.speed) == 0;
}

}  // namespace kovsim
