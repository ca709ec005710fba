#include "blocks/serial_port_table.h"

namespace velmora {
namespace {

// Zero (closed) at program start. Used on the cycle thread by the blocks and
// by the stop once the cycle thread has ended, never by both at once.
SerialPort serial_ports[kSerialPortTableSize];

}  // namespace

SerialPort* SerialPortTableEntry(int port_number) {
  return port_number >= 0 && port_number < kSerialPortTableSize ? &serial_ports[port_number] : nullptr;
}

void CloseAllSerialPorts() {
  for (SerialPort& port : serial_ports) SerialClose(&port);
}

}  // namespace velmora
