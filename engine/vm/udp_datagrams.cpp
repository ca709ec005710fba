/*
 * Opens datagram sockets for the application and moves single datagrams between them and its
 * STRINGs and byte arrays. The send and receive calls first resolve their table indexes to
 * pointers, then check that the handle table holds the socket, and reach the network only when all
 * of that succeeded. UdpOpenHandle makes such an entry. Peer addresses are kept as raw
 * SocketAddress bytes in an application array, filled by UdpSetAddress or by a receive, so a
 * received address can be passed on directly to answer the sender.
 */
#include "vm/udp_datagrams.h"

#include <algorithm>
#include <cstring>

#include "foundation/sockets.h"
#include "foundation/string_value.h"
#include "foundation/trace_print.h"
#include "foundation/typed_access.h"
#include "vm/handle_table.h"

namespace velmora {
namespace {

constexpr uint16_t kAddressBytes = sizeof(SocketAddress);

// The address array, or null; a short one is traced.
uint8_t* AddressArray(Vmdb* vmdb, uint16_t address, uint16_t address_count) {
  if (address_count < kAddressBytes) {
    TracePrint("UDP address must be USINT[%u]", unsigned{kAddressBytes});
    return nullptr;
  }
  // Asks for the address bytes only, so a longer array is accepted and its further elements stay
  // untouched.
  return ByteArrayInTable(vmdb, address, kAddressBytes);
}

// The result of a failed open, kNoSocket, is refused here without a search of the table.
bool Registered(Vmdb* vmdb, int32_t socket) {
  return socket != kNoSocket && FindSocketHandle(vmdb, socket) != nullptr;
}

// The 0xFFFF term keeps the cast lossless. An n of -1 arrives as 0xFFFFFFFF and so means "as much
// as possible": with limit 80 the result is 80.
uint16_t Bound(uint32_t n, uint32_t limit) { return static_cast<uint16_t>(std::min({n, limit, 0xFFFFu})); }

int32_t SendTo(int32_t socket, const uint8_t* address, const void* bytes, uint16_t count) {
  // Copied rather than cast, because a byte array need not be aligned for a SocketAddress.
  SocketAddress to;
  std::memcpy(&to, address, sizeof to);
  return UdpSendTo(socket, &to, bytes, count) == 0 ? 1 : 0;
}

// Receives into `buffer`; the sender's address goes to the array only when a
// datagram came.
uint16_t ReceiveFrom(int32_t socket, void* buffer, uint16_t size, uint8_t* address) {
  // Starts zeroed, so a family still 0 after the call means that no sender was filled in, and the
  // array keeps its earlier address. The byte count could not tell this, as an empty datagram also
  // has 0 bytes.
  SocketAddress from{};
  const uint16_t got = UdpReceiveFrom(socket, buffer, size, &from);
  if (from.family != 0) std::memcpy(address, &from, sizeof from);
  return got;
}

}  // namespace

int32_t UdpOpenHandle(Vmdb* vmdb, uint32_t port) {
  // The entry is found before the socket is opened, so a full table cannot leave an open socket
  // that nothing records.
  HandleEntry* entry = FindFreeHandleEntry(vmdb);
  if (entry == nullptr) return kNoSocket;
  Socket socket = kNoSocket;
  if (UdpOpen(static_cast<uint16_t>(port), &socket) != 0) return kNoSocket;
  TakeHandleEntry(entry, static_cast<uint32_t>(socket), kHandleSocket);
  return socket;
}

int32_t UdpSetAddress(Vmdb* vmdb, uint16_t text, uint32_t default_port, uint16_t address, uint16_t address_count) {
  uint8_t* target = AddressArray(vmdb, address, address_count);
  if (target == nullptr) return 0;
  SocketAddress parsed;
  ParseSocketAddress(&parsed, StringChars(vmdb, text), static_cast<uint16_t>(default_port),
                     HostLookup::kNumericOnly);
  std::memcpy(target, &parsed, sizeof parsed);
  return 1;
}

int32_t UdpSendStringTo(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                        uint16_t text) {
  const uint8_t* to = AddressArray(vmdb, address, address_count);
  const StringValue* value = StringValueAt(vmdb, text);
  if (to == nullptr || value == nullptr || !Registered(vmdb, socket)) return 0;
  return SendTo(socket, to, value->chars(), Bound(n, StringValueLength(value)));
}

int32_t UdpSendBytesTo(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                       uint16_t data, uint16_t data_count) {
  const uint8_t* to = AddressArray(vmdb, address, address_count);
  const uint16_t count = Bound(n, data_count);
  const uint8_t* bytes = ByteArrayInTable(vmdb, data, count);
  if (to == nullptr || bytes == nullptr || !Registered(vmdb, socket)) return 0;
  return SendTo(socket, to, bytes, count);
}

int32_t UdpReceiveString(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                         uint16_t text) {
  uint8_t* from = AddressArray(vmdb, address, address_count);
  StringValue* value = StringValueAt(vmdb, text);
  if (from == nullptr || value == nullptr || !Registered(vmdb, socket)) return 0;
  const uint16_t got = ReceiveFrom(socket, value->chars(), Bound(n, value->max), from);
  // Set even when nothing came, so that an old text is not taken for a new one. The NUL may land
  // at index max, so the character storage must hold max + 1 bytes.
  value->len = static_cast<uint8_t>(std::min<uint32_t>(got, value->max));
  value->chars()[value->len] = '\0';
  return value->len;
}

int32_t UdpReceiveBytes(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                        uint16_t data, uint16_t data_count) {
  uint8_t* from = AddressArray(vmdb, address, address_count);
  const uint16_t size = Bound(n, data_count);
  uint8_t* bytes = ByteArrayInTable(vmdb, data, size);
  if (from == nullptr || bytes == nullptr || !Registered(vmdb, socket)) return 0;
  return ReceiveFrom(socket, bytes, size, from);
}

}  // namespace velmora
