#pragma once
// The Modbus operations of the network services: the configuration tables of
// VMDB table 30, the client connections and their data exchange, the slave
// service with its answer on the workbench port, and the device
// identification. Everything else answers as the set given at
// construction does.
#include <cstdint>

#include "workbench/forwarding_services.h"

namespace velmora {

class ModbusServices : public ForwardingNetworkServices {
 public:
  // What the runtime answers to a Modbus frame of the workbench port (kind 16
  // or 17): the reply's length in `reply`, 0 for none. The supervisor gives
  // its own, which answers nothing while the application is stopped; without
  // one the default map answers.
  using SlaveRequestServer = uint32_t (*)(Vmdb* vmdb, int kind, const uint8_t* request, uint32_t size,
                                          uint8_t* reply);

  explicit ModbusServices(NetworkServices& fallback = AbsentNetwork(), SlaveRequestServer serve = nullptr)
      : ForwardingNetworkServices(fallback), serve_(serve) {}

  void AnswerModbusOnCommPort(CommServer* server, Vmdb* vmdb, int kind, int slot) override;
  uint32_t ModbusConfigSize(const uint8_t* section, uint32_t section_size) override;
  int BuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) override;
  int ResolveModbusVariables(Vmdb* vmdb) override;
  int RebuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) override;
  bool ModbusConfigTooLarge(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) override;
  // Every start and stop of the application gives the identification its
  // built-in texts back.
  int OpenModbusClients(Vmdb* vmdb) override;
  void CloseModbusClients(Vmdb* vmdb) override;
  void ModbusMasterCycle(Vmdb* vmdb, uint32_t tick) override;
  void ExchangeModbusData(Vmdb* vmdb) override;
  uint32_t ServeModbusDefaultMap(Vmdb* vmdb, const uint8_t* request, uint32_t request_size, uint8_t* reply,
                                 bool tcp_framing) override;
  int SetModbusDeviceIdentity(const char* vendor, const char* product, const char* revision, const uint16_t* values,
                              uint16_t count) override;

 private:
  SlaveRequestServer serve_;
};

}  // namespace velmora
