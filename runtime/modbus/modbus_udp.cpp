/*
 * Answers Modbus requests that arrive as UDP datagrams. Each serve call receives at most one, has
 * ServeModbusRequest build the reply, adds the CRC in RTU form and sends the result to the address
 * the request came from.
 */
#include "modbus/modbus_udp.h"

#include "foundation/string_bytes.h"
#include "modbus/modbus_slave.h"

namespace velmora {

static_assert(kModbusReplyCapacity + 2 <= kModbusDatagramSize, "an RTU reply and its CRC fit one datagram");

int OpenModbusUdpSocket(uint16_t port, Socket* out) {
  if (out == nullptr) return 1;
  if (UdpOpen(port, out) != 0) {
    *out = kNoSocket;
    return 1;
  }
  return 0;
}

void CloseModbusUdpSocket(Socket socket) {
  if (socket != kNoSocket) SocketClose(socket);
}

void ServeModbusUdp(Vmdb* vmdb, Socket socket, bool rtu_form, uint16_t unit, const char* map_name) {
  if (socket == kNoSocket) return;
  uint8_t request[kModbusDatagramSize];
  SocketAddress sender{};
  const uint16_t size = UdpReceiveFrom(socket, request, sizeof request, &sender);
  if (size == 0) return;
  uint8_t reply[kModbusDatagramSize];
  uint32_t length = ServeModbusRequest(vmdb, request, size, reply, !rtu_form, unit, map_name);
  if (length == 0) return;
  if (rtu_form) {
    const uint16_t crc = BytesCrc16(reply, static_cast<uint16_t>(length));
    // Modbus RTU sends the low CRC byte first. The static_assert above keeps room for both bytes
    // behind the longest reply.
    reply[length++] = static_cast<uint8_t>(crc);
    reply[length++] = static_cast<uint8_t>(crc >> 8);
  }
  UdpSendTo(socket, &sender, reply, static_cast<uint16_t>(length));
}

}  // namespace velmora
