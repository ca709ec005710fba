#pragma once
// The world a unit's layer sees on the controller (layer_world.h): the
// system tick, the runtime's trace sink and settings, the engine's sockets
// and the serial line of the controller's SDK.
#include "redundancy/layer_world.h"

namespace velmora {

class SystemWorld : public LayerWorld {
 public:
  uint32_t Now() override;
  void Trace(const char* text) override;
  void LanSetting(int lan, uint32_t setting[2]) override;
  void LanSettingsReceived(uint32_t lan1_address, uint32_t lan2_address) override;
  uint16_t ServerPort() override;
  uint16_t LinkLocalPort() override;
  Socket Listen(uint16_t port, uint16_t backlog) override;
  Socket Accept(Socket listener) override;
  Socket Connect(uint32_t local_address, uint16_t local_port, uint32_t address, uint16_t port, bool* refused) override;
  int ConnectPoll(Socket socket, uint8_t* error) override;
  uint16_t Send(Socket socket, uint16_t length, const void* data, uint8_t* error) override;
  uint16_t Receive(Socket socket, uint16_t length, void* buffer, uint8_t* error) override;
  void Close(Socket socket) override;
  uint32_t PeerAddress(Socket socket) override;
  bool HoldsAddress(uint32_t address) override;
  uint32_t LocalAddress(Socket socket) override;
  uint16_t LocalPort(Socket socket) override;
  void SetThreadUrgency(int level) override;
  int32_t SerialOpen(const char* config) override;
  int32_t SerialRead(int32_t line, uint8_t* buffer, uint32_t length) override;
  int32_t SerialWrite(int32_t line, const uint8_t* data, uint32_t length) override;
  void SerialClose(int32_t line) override;
};

}  // namespace velmora
