/*
 * Gives the application TCP and UDP sockets through handles kept in the resource table. A TCP call
 * first looks its socket up there and goes no further if it is missing; functions that make a
 * socket find a free entry first and record the socket afterwards. Send and Receive hold the
 * shared rule that a broken connection is closed and its entry cleared at once. The UDP functions
 * only unpack operands and leave the work to the datagram routines. The first operand names the
 * result variable, and each function returns 1.
 */
#include "vm/std_sockets.h"

#include <algorithm>

#include "foundation/sockets.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"
#include "vm/handle_table.h"
#include "vm/udp_datagrams.h"

namespace velmora {
namespace {

// The socket an operand names when the resource table holds it, else null.
HandleEntry* Registered(Vmdb* vmdb, uint16_t index, Socket* socket) {
  *socket = StdReadDint(vmdb, index);
  // The value for "no socket" is sorted out before the search, so it can never match an entry. The
  // caller's socket variable is set in either case.
  return *socket == kNoSocket ? nullptr : FindSocketHandle(vmdb, *socket);
}

// The two steps belong together: an entry left behind would still vouch for a socket number that
// is closed and that the system may give to a new connection.
void CloseSocket(HandleEntry* entry, Socket socket) {
  SocketClose(socket);
  ClearHandleEntry(entry);
}

// Records a socket just made in the entry taken for it.
Socket Take(HandleEntry* entry, Socket socket) {
  // The entry may be null here, but only together with kNoSocket, because the callers make no
  // socket without an entry.
  if (socket != kNoSocket) TakeHandleEntry(entry, static_cast<uint32_t>(socket), kHandleSocket);
  return socket;
}

// Takes the smallest of request, limit and 65535, so the narrowing loses nothing. A request of 300
// against a limit of 80 gives 80; a DINT of -1 reads as 4294967295 and also ends at the limit.
uint16_t Bound(uint32_t n, uint32_t limit) { return static_cast<uint16_t>(std::min({n, limit, 0xFFFFu})); }

// A send error other than "would block" loses the connection.
int32_t Send(Vmdb* vmdb, const uint16_t* o, const void* bytes, uint16_t count) {
  Socket socket;
  HandleEntry* entry = Registered(vmdb, o[1], &socket);
  if (entry == nullptr || bytes == nullptr) return 0;
  uint8_t broken = 0;
  const uint16_t sent = TcpSend(socket, count, bytes, &broken);
  // The count may be below the one asked for; the application has to send the rest itself.
  if (broken == 0) return sent;
  CloseSocket(entry, socket);
  return 0;
}

// A closed peer or an error loses the connection; `broken` tells the caller
// to leave its target as it was.
int32_t Receive(Vmdb* vmdb, const uint16_t* o, void* buffer, uint16_t size, bool* broken) {
  *broken = true;
  Socket socket;
  HandleEntry* entry = Registered(vmdb, o[1], &socket);
  if (entry == nullptr || buffer == nullptr) return 0;
  uint8_t lost = 0;
  const uint16_t got = TcpReceive(socket, size, buffer, &lost);
  if (lost != 0) {
    CloseSocket(entry, socket);
    // The same 0 is returned when nothing has arrived. The application can tell the two apart with
    // StdSocketIsValid, since the entry is gone after a loss.
    return 0;
  }
  *broken = false;
  return got;
}

uint8_t WriteBool(Vmdb* vmdb, uint16_t result, bool value) {
  StdWrite8(vmdb, result, value ? 1 : 0);
  return 1;
}

uint8_t WriteDint(Vmdb* vmdb, uint16_t result, int32_t value) {
  StdWriteDint(vmdb, result, value);
  return 1;
}

}  // namespace

uint8_t StdTcpListen(Vmdb* vmdb, const uint16_t* o) {
  // Looked up before the socket is made: with a full table no socket is opened, so none can exist
  // that the table does not know.
  HandleEntry* entry = FindFreeHandleEntry(vmdb);
  Socket socket = kNoSocket;
  if (entry != nullptr) {
    TcpListen(static_cast<uint16_t>(StdRead32(vmdb, o[1])), static_cast<uint16_t>(StdRead32(vmdb, o[2])), &socket);
  }
  return WriteDint(vmdb, o[0], Take(entry, socket));
}

uint8_t StdAcceptTcp(Vmdb* vmdb, const uint16_t* o) {
  HandleEntry* entry = FindFreeHandleEntry(vmdb);
  Socket listener;
  Socket socket = kNoSocket;
  // The listener must be in the table too. If no caller is waiting, the socket stays kNoSocket, no
  // entry is used, and the application tries again in a later cycle.
  if (entry != nullptr && Registered(vmdb, o[1], &listener) != nullptr) socket = TcpAccept(listener);
  return WriteDint(vmdb, o[0], Take(entry, socket));
}

// Only a numeric address: a name look-up could hold the cycle.
uint8_t StdTcpConnect(Vmdb* vmdb, const uint16_t* o) {
  HandleEntry* entry = FindFreeHandleEntry(vmdb);
  const char* host = StringChars(vmdb, o[1]);
  Socket socket = kNoSocket;
  uint8_t pending = 0;
  if (entry != nullptr && host != nullptr) {
    TcpConnect(host, static_cast<uint16_t>(StdRead32(vmdb, o[2])), &socket, &pending, HostLookup::kNumericOnly);
  }
  return WriteDint(vmdb, o[0], Take(entry, socket));
}

uint8_t StdTcpIsConnected(Vmdb* vmdb, const uint16_t* o) {
  Socket socket;
  HandleEntry* entry = Registered(vmdb, o[1], &socket);
  if (entry == nullptr) return WriteBool(vmdb, o[0], false);
  uint8_t error = 0;
  // Zero from the poll means connected. Otherwise the error output decides: 0 means still in
  // progress and the socket is kept, anything else closes it. Both give FALSE, so only
  // StdSocketIsValid shows whether waiting still makes sense.
  if (TcpConnectPoll(socket, &error) == 0) return WriteBool(vmdb, o[0], true);
  if (error != 0) CloseSocket(entry, socket);
  return WriteBool(vmdb, o[0], false);
}

uint8_t StdSocketIsValid(Vmdb* vmdb, const uint16_t* o) {
  Socket socket;
  return WriteBool(vmdb, o[0], Registered(vmdb, o[1], &socket) != nullptr);
}

uint8_t StdSocketClose(Vmdb* vmdb, const uint16_t* o) {
  Socket socket;
  HandleEntry* entry = Registered(vmdb, o[1], &socket);
  if (entry == nullptr) return WriteBool(vmdb, o[0], false);
  CloseSocket(entry, socket);
  return WriteBool(vmdb, o[0], true);
}

// At most the current length: the bytes behind it in the STRING's storage are
// stale and never leave the controller.
uint8_t StdTcpSendString(Vmdb* vmdb, const uint16_t* o) {
  const StringValue* text = StringValueAt(vmdb, o[3]);
  const uint16_t count = Bound(StdRead32(vmdb, o[2]), StringValueLength(text));
  return WriteDint(vmdb, o[0], Send(vmdb, o, text != nullptr ? text->chars() : nullptr, count));
}

uint8_t StdTcpSendBytes(Vmdb* vmdb, const uint16_t* o) {
  // The operand o[4] is the limit itself, not a variable to read. The array address is then
  // requested for exactly the bounded count, and a null address makes Send return 0.
  const uint16_t count = Bound(StdRead32(vmdb, o[2]), o[4]);
  return WriteDint(vmdb, o[0], Send(vmdb, o, ByteArrayInTable(vmdb, o[3], count), count));
}

uint8_t StdTcpReceiveString(Vmdb* vmdb, const uint16_t* o) {
  StringValue* text = StringValueAt(vmdb, o[3]);
  if (text == nullptr) return WriteDint(vmdb, o[0], 0);
  uint8_t buffer[255];
  bool broken = false;
  const int32_t got = Receive(vmdb, o, buffer, Bound(StdRead32(vmdb, o[2]), text->max), &broken);
  // With the connection intact and nothing received, zero bytes are assigned, so old text does not
  // pass for new data. After a loss, or with an unknown socket, the STRING keeps its content.
  if (!broken) StringAssignBytes(text, buffer, static_cast<uint32_t>(got));
  return WriteDint(vmdb, o[0], got);
}

uint8_t StdTcpReceiveBytes(Vmdb* vmdb, const uint16_t* o) {
  const uint16_t size = Bound(StdRead32(vmdb, o[2]), o[4]);
  bool broken = false;
  // Receives straight into the application's array, so there is no later copy to hold back and the
  // broken flag goes unused.
  return WriteDint(vmdb, o[0], Receive(vmdb, o, ByteArrayInTable(vmdb, o[3], size), size, &broken));
}

uint8_t StdUdpOpen(Vmdb* vmdb, const uint16_t* o) {
  return WriteDint(vmdb, o[0], UdpOpenHandle(vmdb, StdRead32(vmdb, o[1])));
}

uint8_t StdUdpAddress(Vmdb* vmdb, const uint16_t* o) {
  return WriteBool(vmdb, o[0], UdpSetAddress(vmdb, o[1], StdRead32(vmdb, o[2]), o[3], o[4]) != 0);
}

uint8_t StdUdpSendString(Vmdb* vmdb, const uint16_t* o) {
  const int32_t sent = UdpSendStringTo(vmdb, StdReadDint(vmdb, o[1]), StdRead32(vmdb, o[2]), o[3], o[4], o[5]);
  // The count sent is reduced to a BOOL, unlike the TCP sends, which return the number of bytes.
  return WriteBool(vmdb, o[0], sent != 0);
}

uint8_t StdUdpSendBytes(Vmdb* vmdb, const uint16_t* o) {
  const int32_t sent =
      UdpSendBytesTo(vmdb, StdReadDint(vmdb, o[1]), StdRead32(vmdb, o[2]), o[3], o[4], o[5], o[6]);
  return WriteBool(vmdb, o[0], sent != 0);
}

uint8_t StdUdpReceiveString(Vmdb* vmdb, const uint16_t* o) {
  return WriteDint(vmdb, o[0], UdpReceiveString(vmdb, StdReadDint(vmdb, o[1]), StdRead32(vmdb, o[2]), o[3], o[4], o[5]));
}

uint8_t StdUdpReceiveBytes(Vmdb* vmdb, const uint16_t* o) {
  return WriteDint(vmdb, o[0],
                   UdpReceiveBytes(vmdb, StdReadDint(vmdb, o[1]), StdRead32(vmdb, o[2]), o[3], o[4], o[5], o[6]));
}

}  // namespace velmora
