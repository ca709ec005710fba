#pragma once
// The work of the UDP standard functions: open a datagram socket and record
// it in the resource table, build a socket address in a USINT array of the
// application, and send or receive one datagram from or into a STRING or a
// USINT array. Only sockets the resource table holds are used; nothing waits
// for the network and no host name is looked up on the cycle thread.
//
// An address array holds one 16-byte socket address and must have at least 16
// elements; a shorter one writes the trace text "UDP address must be USINT[16]"
// and the routine gives 0 without touching the socket.
#include <cstdint>

namespace velmora {

struct Vmdb;

// The socket, recorded; -1 when no entry is free or no socket opens. Port 0
// leaves the socket unbound until its first send.
int32_t UdpOpenHandle(Vmdb* vmdb, uint32_t port);
// "host" or "host:port" (numeric addresses only; a name gives
// 255.255.255.255) into the address array; 1 whatever the text held, 0 for a
// short array.
int32_t UdpSetAddress(Vmdb* vmdb, uint16_t text, uint32_t default_port, uint16_t address, uint16_t address_count);
// 1 when the whole datagram of min(n, current length) characters, or of
// min(n, data count) bytes, went out; n is unsigned.
int32_t UdpSendStringTo(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                        uint16_t text);
int32_t UdpSendBytesTo(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                       uint16_t data, uint16_t data_count);
// One datagram of at most min(n, maximum length) characters into the STRING,
// or min(n, data count) bytes into the array, with the sender's address; the
// count stored (0 and an empty STRING when none waited).
int32_t UdpReceiveString(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                         uint16_t text);
int32_t UdpReceiveBytes(Vmdb* vmdb, int32_t socket, uint32_t n, uint16_t address, uint16_t address_count,
                        uint16_t data, uint16_t data_count);

}  // namespace velmora
