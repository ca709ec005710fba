#pragma once
// Non-blocking TCP and UDP over IPv4. Nothing here waits: every socket is
// non-blocking and every readiness check is a poll with a zero time-out, so
// the threads that call these routines once per pass come straight back.
// Results: status 0 success, 1 failure; transfers return a byte count and
// report a broken connection through a separate flag, so that "nothing yet"
// (0, flag 0) and "connection lost" (0, flag 1) differ.
//
// A Socket is an object number of this build's object table (kind Socket),
// not a descriptor. Sockets are kept in VMDB records (server slots, Modbus and
// binding connections, block instances) and handed to the application, all of
// which can come back from "j8.hot" in a later process; there a raw descriptor
// would name whatever the new process has open under that number. The
// process-private users (event server, redundancy links) get the same numbers,
// so one set of routines serves all. -1 means no socket.
#include <cstdint>

namespace velmora {

using Socket = int32_t;
constexpr Socket kNoSocket = -1;

// IPv4 address record as the platform passes it: family 2, port and address
// in network byte order, 8 zero bytes.
struct SocketAddress {
  uint16_t family;
  uint16_t port;
  uint32_t address;
  uint8_t zero[8];
};
static_assert(sizeof(SocketAddress) == 16);

// How a host text becomes an address: a numeric address is always taken as it
// is; a name is looked up (which can wait on a name server) or, where nothing
// may wait, refused.
enum class HostLookup : uint8_t { kByName, kNumericOnly };

int32_t SocketStartup();  // 0
void SocketCleanup();

// The controller's host name into `buffer` (NUL-terminated); false when the
// system gives none.
bool SocketHostName(char* buffer, uint32_t size);

// 0 with a listening socket on all local addresses, 1 with -1.
int32_t TcpListen(uint16_t port, uint16_t backlog, Socket* out);
// Why the calling thread's last TcpListen, UdpOpen or UdpOpenOnHost failed:
// the system's error number, 0 after one that succeeded. The reason a
// refused port is reported with.
int SocketLastError();
// The system's words for such a number ("Address already in use").
const char* SocketErrorText(int error);
// The local port a socket is bound to (the one the system chose for a listen
// on port 0); 0 for no socket.
uint16_t SocketLocalPort(Socket socket);
// A new connected socket (Nagle off), or -1 when none waits.
Socket TcpAccept(Socket listener);
// Probes a connection that has been idle for `idle_s` seconds every
// `interval_s` seconds and breaks it after `probes` unanswered probes, so that
// a peer that vanished without closing is found. True when set.
bool TcpKeepAlive(Socket socket, uint32_t idle_s, uint32_t interval_s, uint32_t probes);
// Host: a numeric IPv4 address (used as it is) or a name (looked up). 0 with
// the socket connected (pending 0) or connecting (pending 1); 1 with -1.
int32_t TcpConnect(const char* host, uint16_t port, Socket* out, uint8_t* pending,
                   HostLookup lookup = HostLookup::kByName);
// The IPv4 address (network byte order) of a host: a numeric address as it
// is, a name looked up, which may wait on the name service. False when
// neither gives one. Callers that must not wait look up once and connect to
// the numeric text afterwards.
bool ResolveIpv4Host(const char* host, uint32_t* address);
// Connects to a numeric IPv4 address from a fixed local endpoint (address in
// network byte order, port). The local address is reused, so a reconnect
// after a drop binds again; when the endpoint is in use, the address is kept
// and the system chooses the port; any other bind failure (an address this
// host does not own) fails at once (1). Refused attempts are repeated until wait_ms have passed. 0 with
// the socket connected, or still connecting when the time is up (pending 1
// in both cases: a partner that has not answered yet may still); 1 with -1
// when no connection came or the partner refused.
// `refused` (when given) tells a failure that was the partner's refusal
// (nothing listens there) from any other.
int32_t TcpConnectFrom(uint32_t local_address, uint16_t local_port, const char* host, uint16_t port,
                       uint32_t wait_ms, Socket* out, uint8_t* pending, bool* refused = nullptr);
// The peer's IPv4 address of a connected socket (network byte order); 0 when
// there is none.
uint32_t SocketPeerAddress(Socket socket);
// The local IPv4 address of a bound or connected socket, likewise.
uint32_t SocketLocalAddress(Socket socket);
// Whether this host holds the IPv4 address (network byte order) now: a
// socket binds to it.
bool HostHoldsAddress(uint32_t address);
// 0 when connected (error 0); 1 while pending (error 0) or when the connection
// failed, refused included (error 1; `refused`, when given, tells a refusal).
int32_t TcpConnectPoll(Socket socket, uint8_t* error, bool* refused = nullptr);
// Bytes the platform took (0 to count); broken 1 only on a real error. A
// closed peer never raises a signal.
uint16_t TcpSend(Socket socket, uint16_t count, const void* bytes, uint8_t* broken);
// Bytes received (0 when none); broken 1 when the peer closed or the
// connection broke.
uint16_t TcpReceive(Socket socket, uint16_t size, void* buffer, uint8_t* broken);
// As TcpReceive, but the bytes stay on the socket for the next receive.
uint16_t TcpPeek(Socket socket, uint16_t size, void* buffer, uint8_t* broken);
// Closes abortively: the connection is reset, unsent data dropped.
void SocketClose(Socket socket);

// 0 with a datagram socket bound to the port on all addresses (not bound for
// port 0: the platform binds it at the first send); 1 with -1.
int32_t UdpOpen(uint16_t port, Socket* out);
int32_t UdpOpenOnHost(uint16_t port, const char* host, Socket* out);
// 0 when the whole datagram was sent.
int32_t UdpSendTo(Socket socket, const SocketAddress* to, const void* bytes, uint16_t count);
// Bytes of one datagram (0 when none or on error); the sender is written.
uint16_t UdpReceiveFrom(Socket socket, void* buffer, uint16_t size, SocketAddress* from);

// "host[:port]" with the default port when no ':' is there; the port text is
// read as by atoi. A host that is neither a numeric address nor a known name
// gives 255.255.255.255, as does a name under kNumericOnly.
void ParseSocketAddress(SocketAddress* out, const char* text, uint16_t default_port,
                        HostLookup lookup = HostLookup::kByName);

int32_t TcpSetupNop();
int32_t UdpSetupNop(Socket socket);

}  // namespace velmora
