/*
 * Hands the Modbus calls of the network services to the free functions of the same names and
 * answers Modbus frames of the workbench port. For such a frame the server supplies the request
 * and the send buffer, the handler given at construction or the default map writes the reply, and
 * the server sends it. The forwarding calls need their velmora:: prefix: without it the name would
 * find the member itself, which would call itself without end.
 */
#include "modbus/modbus_services.h"

#include "modbus/modbus_client.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_identity.h"
#include "modbus/modbus_slave.h"
#include "workbench/comm_server.h"

namespace velmora {

static_assert(kModbusReplyCapacity + 2 <= kCommBufferSize, "a reply and a serial CRC fit the send buffer");

// The frame's length is known only to the server itself, so the server's
// own routines are called here rather than through the services.
void ModbusServices::AnswerModbusOnCommPort(CommServer* server, Vmdb* vmdb, int kind, int slot) {
  uint32_t size = 0;
  // A missing VMDB, request frame or send buffer ends as a null reply, so the one test below
  // covers all three.
  const uint8_t* request = vmdb != nullptr ? velmora::CommServerRequestFrame(server, slot, &size) : nullptr;
  uint8_t* reply = request != nullptr ? velmora::CommServerSendBuffer(server, slot) : nullptr;
  if (reply == nullptr) {
    velmora::CommServerSendStatus(server, slot, 1);  // sends nothing for a Modbus frame
    return;
  }
  // Without a handler, kind 17 is served with an MBAP header and any other kind as bare unit id
  // and PDU. A handler gets the kind itself instead.
  const uint32_t length = serve_ != nullptr ? serve_(vmdb, kind, request, size, reply)
                                            : velmora::ServeModbusDefaultMap(vmdb, request, size, reply, kind == 17);
  if (length != 0) velmora::CommServerSend(server, slot, length);
}

uint32_t ModbusServices::ModbusConfigSize(const uint8_t* section, uint32_t section_size) {
  return velmora::ModbusConfigSize(section, section_size);
}

int ModbusServices::BuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) {
  return velmora::BuildModbusConfig(vmdb, section, section_size);
}

int ModbusServices::ResolveModbusVariables(Vmdb* vmdb) { return velmora::ResolveModbusVariables(vmdb); }

int ModbusServices::RebuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) {
  return velmora::RebuildModbusConfig(vmdb, section, section_size);
}

bool ModbusServices::ModbusConfigTooLarge(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) {
  return velmora::ModbusConfigTooLarge(vmdb, section, section_size);
}

int ModbusServices::OpenModbusClients(Vmdb* vmdb) { return velmora::OpenModbusClients(vmdb); }

void ModbusServices::CloseModbusClients(Vmdb* vmdb) { velmora::CloseModbusClients(vmdb); }

void ModbusServices::ModbusMasterCycle(Vmdb* vmdb, uint32_t tick) { velmora::ModbusMasterCycle(vmdb, tick); }

void ModbusServices::ExchangeModbusData(Vmdb* vmdb) { velmora::ExchangeModbusData(vmdb); }

// This goes straight to the default map; serve_ is not asked, even when a handler was given.
uint32_t ModbusServices::ServeModbusDefaultMap(Vmdb* vmdb, const uint8_t* request, uint32_t request_size,
                                               uint8_t* reply, bool tcp_framing) {
  return velmora::ServeModbusDefaultMap(vmdb, request, request_size, reply, tcp_framing);
}

int ModbusServices::SetModbusDeviceIdentity(const char* vendor, const char* product, const char* revision,
                                            const uint16_t* values, uint16_t count) {
  return velmora::SetModbusDeviceIdentity(vendor, product, revision, values, count);
}

}  // namespace velmora
