#pragma once
// The configuration text of a serial line and the terminal settings it gives.
#include <termios.h>

#include <cstdint>

namespace kovsim {

struct LineSettings {
  uint32_t port = 0;  // n of "COMn"
  speed_t speed = B9600;
  char parity = 'N';  // N, E, O, M or S
  int bits = 8;
  int stop_bits = 1;
};

// "COMn[:][,baud[,parity[,bits[,stop]]]]" in any letter case; an empty or
// missing field keeps its default. False for anything else.
bool ParseLineConfig(const char* text, LineSettings* out);
// A raw line with the settings' speed and framing, reads waiting at most
// 100 ms for a first byte.
bool ApplyLineSettings(const LineSettings& settings, termios* line);

}  // namespace kovsim
