// The application's own Modbus slave ports: MBSLAVETCP and MBSLAVETCPEX keep
// a workbench server in their instance that serves Modbus TCP and nothing
// else; MBSLAVEUDP and MBSLAVEUDPEX answer one datagram per execution. Both
// answer from the slave maps of the Modbus service, on the cycle thread,
// which holds VmdbLock while the programs run.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "foundation/sockets.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_slave.h"
#include "modbus/modbus_udp.h"
#include "workbench/comm_server.h"

namespace velmora {
namespace {

// The open word holds the open flag (0, 1) and one state of its own: closed
// after a refused port, whose refusal is then traced once rather than at
// every execution that tries again.
enum : uint32_t { kTcpSlaveClosed = 0, kTcpSlaveOpen = 1, kTcpSlaveRefused = 2 };

struct TcpSlave {
  CommServer server;
  uint32_t open;
};
static_assert(sizeof(TcpSlave) == 17196);

void OpenTcpSlave(TcpSlave& slave, uint16_t port, const char* block) {
  CommServerOpenModbusOnly(&slave.server, port);
  if (CommServerListening(&slave.server)) {
    slave.open = kTcpSlaveOpen;
    return;
  }
  if (slave.open == kTcpSlaveClosed) {
    TracePrint("%s: cannot open TCP port %u: %s\n", block, port, CommServerListenFailure(&slave.server));
  }
  CommServerClose(&slave.server);  // tried again at the next execution
  slave.open = kTcpSlaveRefused;
}

void CloseTcpSlave(TcpSlave& slave) {
  if (slave.open == kTcpSlaveOpen) CommServerClose(&slave.server);
  slave.open = kTcpSlaveClosed;
}

// One request per execution keeps the cycle's time bounded however many
// clients ask.
void ServeOneTcpRequest(BlockCall& c, TcpSlave& slave, bool ex) {
  CommServer* server = &slave.server;
  int slot = 0;
  if (CommServerNextModbusRequest(server, &slot) != kKindModbusTcp) return;
  uint32_t size = 0;
  const uint8_t* request = CommServerRequestFrame(server, slot, &size);
  uint8_t* reply = CommServerSendBuffer(server, slot);
  if (request != nullptr && reply != nullptr) {
    uint32_t length = 0;
    if (ex) {
      const ArgText map(c, 3);
      length = ServeModbusRequest(c.vmdb, request, size, reply, true, static_cast<uint16_t>(c.params.Dint(2)),
                                  map.c_str());
    } else {
      length = ServeModbusUnit(c.vmdb, request, size, reply, true, 0);
    }
    if (length != 0) CommServerSend(server, slot, length);
  }
  CommServerReleaseRequest(server, slot);
}

// MBSLAVETCP: 0 enable, 1 port, 2 out open. MBSLAVETCPEX: 0 enable, 1 port,
// 2 unit id, 3 map name, 4 out open.
void RunTcpSlave(BlockCall& c, bool ex) {
  const BlockParams& p = c.params;
  TcpSlave& slave = c.Instance<TcpSlave>();
  const bool enable = p.Bool(0);
  if (enable && slave.open != kTcpSlaveOpen) {
    OpenTcpSlave(slave, static_cast<uint16_t>(p.Dint(1)), ex ? "MBSLAVETCPEX" : "MBSLAVETCP");
  } else if (!enable && slave.open != kTcpSlaveClosed) {
    CloseTcpSlave(slave);
  } else if (slave.open == kTcpSlaveOpen) {
    CommServerPoll(&slave.server);
    ServeOneTcpRequest(c, slave, ex);
  }
  p.SetBool(ex ? 4 : 2, slave.open == kTcpSlaveOpen);
}

void MbSlaveTcp(BlockCall& c) { RunTcpSlave(c, false); }
void MbSlaveTcpEx(BlockCall& c) { RunTcpSlave(c, true); }

void ZeroTcpSlave(BlockCall& c) { std::memset(c.instance, 0, sizeof(TcpSlave)); }

// An online change keeps the server and its connections. Otherwise the
// instance starts over; its sockets are closed first, so none stays open in
// this process (numbers kept from "j8.hot" resolve to nothing and close
// nothing).
void RestartTcpSlave(BlockCall& c) {
  if ((c.Options() & kOptionOnlineChange) != 0) return;
  CloseTcpSlave(c.Instance<TcpSlave>());
  ZeroTcpSlave(c);
}

int TcpSlaveOther(uint16_t command, Vmdb*, void*, void* instance, const uint16_t*) {
  if (command == kBlockInstanceExit && instance != nullptr) CloseTcpSlave(*static_cast<TcpSlave*>(instance));
  return 0;
}

// The UDP blocks' instance word: a socket, none (-1), or none after a
// refused port, whose refusal is then traced once rather than at every
// execution that tries again.
constexpr Socket kUdpSlaveRefused = -2;

bool HoldsSocket(Socket socket) { return socket != kNoSocket && socket != kUdpSlaveRefused; }

void OpenUdpSlave(Socket& socket, uint16_t port, const char* block) {
  const bool traced = socket == kUdpSlaveRefused;
  if (OpenModbusUdpSocket(port, &socket) == 0) return;
  if (!traced) TracePrint("%s: cannot open UDP port %u: %s\n", block, port, SocketErrorText(SocketLastError()));
  socket = kUdpSlaveRefused;
}

// MBSLAVEUDP: 0 enable, 1 port, 2 unit id, 3 RTU form, 4 out open.
// MBSLAVEUDPEX: the same with 4 map name and 5 out open.
void RunUdpSlave(BlockCall& c, bool ex) {
  const BlockParams& p = c.params;
  Socket& socket = c.Instance<Socket>();
  const ArgText map(c, ex ? 4 : -1);  // -1: no parameter, an empty text
  const char* map_name = ex ? map.c_str() : nullptr;
  const bool enable = p.Bool(0);
  if (enable && !HoldsSocket(socket)) {
    if (FindModbusSlaveMap(c.vmdb, map_name) != nullptr) {
      OpenUdpSlave(socket, static_cast<uint16_t>(p.Dint(1)), ex ? "MBSLAVEUDPEX" : "MBSLAVEUDP");
    }
  } else if (!enable && socket != kNoSocket) {
    if (HoldsSocket(socket)) CloseModbusUdpSocket(socket);
    socket = kNoSocket;
  }
  if (HoldsSocket(socket)) ServeModbusUdp(c.vmdb, socket, p.Bool(3), static_cast<uint16_t>(p.Dint(2)), map_name);
  p.SetBool(ex ? 5 : 4, HoldsSocket(socket));
}

void MbSlaveUdp(BlockCall& c) { RunUdpSlave(c, false); }
void MbSlaveUdpEx(BlockCall& c) { RunUdpSlave(c, true); }

void NoUdpSocket(BlockCall& c) { c.Instance<Socket>() = kNoSocket; }

// Also at a warm start: a socket number kept from "j8.hot" closes nothing.
void CloseUdpSocket(BlockCall& c) {
  if (HoldsSocket(c.Instance<Socket>())) CloseModbusUdpSocket(c.Instance<Socket>());
  NoUdpSocket(c);
}

int UdpSlaveOther(uint16_t command, Vmdb*, void*, void* instance, const uint16_t*) {
  if (command == kBlockInstanceExit && instance != nullptr) {
    Socket& socket = *static_cast<Socket*>(instance);
    if (HoldsSocket(socket)) CloseModbusUdpSocket(socket);
    socket = kNoSocket;
  }
  return 0;
}

constexpr BlockDef kBlocks[] = {
    {.name = "MBSLAVETCP", .class_code = 53, .instance_bytes = 17196, .generic = true, .execute = MbSlaveTcp,
     .instance_init = ZeroTcpSlave, .hot_restart = RestartTcpSlave, .outputs = OutputRule::kAlways,
     .other = TcpSlaveOther},
    {.name = "MBSLAVETCPEX", .class_code = 57, .instance_bytes = 17196, .generic = true, .execute = MbSlaveTcpEx,
     .instance_init = ZeroTcpSlave, .hot_restart = RestartTcpSlave, .outputs = OutputRule::kAlways,
     .other = TcpSlaveOther},
    {.name = "MBSLAVEUDP", .class_code = 38, .instance_bytes = 4, .execute = MbSlaveUdp, .instance_init = NoUdpSocket,
     .hot_restart = CloseUdpSocket, .other = UdpSlaveOther},
    {.name = "MBSLAVEUDPEX", .class_code = 47, .instance_bytes = 4, .execute = MbSlaveUdpEx,
     .instance_init = NoUdpSocket, .hot_restart = CloseUdpSocket, .other = UdpSlaveOther},
};

}  // namespace

BlockFamily ModbusSlaveBlocks() { return kBlocks; }

}  // namespace velmora
