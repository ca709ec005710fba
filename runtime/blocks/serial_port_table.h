#pragma once
// The main program's table of serial ports: the ports that the serial port
// library blocks open, use and close by number. It lives with the blocks
// that use it; the supervisor closes every port of it at each stop, so no
// port outlives its application.
#include "foundation/serial_port.h"

namespace velmora {

constexpr int kSerialPortTableSize = 38;  // port numbers 0 .. 37

// The table's port of a number, or null for a number outside it.
SerialPort* SerialPortTableEntry(int port_number);
void CloseAllSerialPorts();

}  // namespace velmora
