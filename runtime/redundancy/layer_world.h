#pragma once
// What a redundant unit's layer sees of the world: the system tick, where its
// traces go, the LAN settings, the link sockets and the serial alive line.
// Every pass of the layer's threads (serial_alive_link.h, follower_links.h,
// redundancy_server.h, role_thread.h) reaches the world through this and
// nothing else, so the same passes run on the controller (system_world.h)
// and in the simulated pair, where the world is simulated and one
// deterministic loop drives the passes.
//
// Nothing here waits: a socket or the serial line answers at once with what
// it could do, as the link sockets do (non-blocking, zero-time-out polls).
// Callers build their time-outs from Now().
#include <cstdint>

#include "foundation/sockets.h"

namespace velmora {

class LayerWorld {
 public:
  virtual ~LayerWorld() = default;

  // Milliseconds of the system tick.
  virtual uint32_t Now() = 0;
  // One line of the layer's own texts.
  virtual void Trace(const char* text) = 0;
  // LAN n's (1 or 2) address and mask as the settings keep them (network
  // byte order); 0 when they cannot be read.
  virtual void LanSetting(int lan, uint32_t setting[2]) = 0;
  // LAN settings the partner's alive frame carries: stored as the settings
  // store them, and the dialog told that they changed.
  virtual void LanSettingsReceived(uint32_t lan1_address, uint32_t lan2_address) = 0;
  // The redundancy server's port, and the fixed local port a link connects
  // from.
  virtual uint16_t ServerPort() = 0;
  virtual uint16_t LinkLocalPort() = 0;

  // Sockets, as the link sockets give them. Listen: a listening socket on
  // every local address, kNoSocket when it cannot be had.
  virtual Socket Listen(uint16_t port, uint16_t backlog) = 0;
  virtual Socket Accept(Socket listener) = 0;
  // A connect from a fixed local endpoint (the address with the port, or the
  // system's port when that one is in use; address 0: the system's choice)
  // that never waits: kNoSocket when it failed at once (an address this host
  // does not own, a refusal the system gave at once: *refused then); else
  // the socket, connected or still connecting.
  virtual Socket Connect(uint32_t local_address, uint16_t local_port, uint32_t address, uint16_t port,
                         bool* refused) = 0;
  // 0 connected; 1 still connecting (error 0) or failed (error 1, or 2 when
  // the partner refused: nothing listens there).
  virtual int ConnectPoll(Socket socket, uint8_t* error) = 0;
  virtual uint16_t Send(Socket socket, uint16_t length, const void* data, uint8_t* error) = 0;
  virtual uint16_t Receive(Socket socket, uint16_t length, void* buffer, uint8_t* error) = 0;
  virtual void Close(Socket socket) = 0;
  // Addresses in network byte order, 0 when there is none.
  virtual uint32_t PeerAddress(Socket socket) = 0;
  // Whether this host holds the address now: a connect to it would reach
  // this unit's own listener (and take a place in its backlog).
  virtual bool HoldsAddress(uint32_t address) = 0;
  virtual uint32_t LocalAddress(Socket socket) = 0;
  virtual uint16_t LocalPort(Socket socket) = 0;

  // The calling pass's thread runs urgently (1) while a follower connection
  // takes the partner's data, at its own priority otherwise (0).
  virtual void SetThreadUrgency(int level) = 0;

  // The serial alive line: -1 when it cannot be opened. Read and write take
  // what the line holds or has room for now: bytes moved, 0 none, -1 when
  // the line is gone.
  virtual int32_t SerialOpen(const char* config) = 0;
  virtual int32_t SerialRead(int32_t line, uint8_t* buffer, uint32_t length) = 0;
  virtual int32_t SerialWrite(int32_t line, const uint8_t* data, uint32_t length) = 0;
  virtual void SerialClose(int32_t line) = 0;
};

// Formats the text and traces it through the world.
void WorldTrace(LayerWorld& world, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velmora
