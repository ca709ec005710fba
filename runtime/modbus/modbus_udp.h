#pragma once
// The Modbus slave service over UDP, for the UDP slave blocks: one datagram
// per call, answered to its sender, in the MBAP form or in the RTU form with
// its CRC-16. Nothing here waits.
#include <cstdint>

#include "foundation/sockets.h"

namespace velmora {

struct Vmdb;

// The largest datagram taken and the largest reply sent.
constexpr uint16_t kModbusDatagramSize = 300;

// A non-blocking UDP socket bound to the port on any address: 0 and the
// socket, or non-zero and -1.
int OpenModbusUdpSocket(uint16_t port, Socket* out);
void CloseModbusUdpSocket(Socket socket);

// Takes at most one waiting datagram from the socket (nothing for -1) and
// answers it from the VMDB's ModbusConfig, as ServeModbusRequest does.
void ServeModbusUdp(Vmdb* vmdb, Socket socket, bool rtu_form, uint16_t unit, const char* map_name);

}  // namespace velmora
