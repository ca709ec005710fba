#pragma once
// The Modbus slave service: finds a slave map, applies the unit-id rules of
// the TCP (MBAP) and RTU forms, and answers function codes 1 to 6, 8, 15, 16,
// 17 and 43/14 from the map's areas. It runs on the caller's thread under
// VmdbLock, which the caller holds, and never reads a byte past the request
// it is given: a request whose fields or data are not all there, or whose
// byte count disagrees with its quantity, is answered with exception 3.
#include <cstdint>

#include "modbus/modbus_config.h"

namespace velmora {

struct Vmdb;

// Room every reply buffer needs: the longest reply (2000 coils or 125
// registers) behind an MBAP header.
constexpr uint32_t kModbusReplyCapacity = 260;

enum ModbusException : uint8_t {
  kModbusIllegalFunction = 1,
  kModbusIllegalAddress = 2,
  kModbusIllegalValue = 3,
};

// The map of that name (exact, case-sensitive), or with no or an empty name
// the default map; null when there is none or no ModbusConfig.
ModbusSlaveMap* FindModbusSlaveMap(Vmdb* vmdb, const char* name);

// Answers one request of `size` bytes (TCP form: from the MBAP header; RTU
// form: from the unit id, a trailing CRC is neither needed nor checked) into
// `reply` (kModbusReplyCapacity bytes, not overlapping the request). The
// service's unit id is `unit`, or the map's own when `unit` is 0; requests to
// another unit than 0 or that one are not answered. Returns the reply's
// length, 0 for no reply (also for an RTU broadcast, which is carried out).
uint32_t ServeModbusRequest(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, bool tcp_form,
                            uint16_t unit, const char* map_name);
// The default map.
uint32_t ServeModbusUnit(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, bool tcp_form,
                         uint16_t unit);
// The default map with its own unit id.
uint32_t ServeModbusDefaultMap(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, bool tcp_form);

// One request from its unit id on, `size` bytes of it; writes the reply from
// the unit id on and returns its length (0 only for a request shorter than a
// unit id and a function code).
uint32_t ProcessModbusSlaveRequest(Vmdb* vmdb, ModbusSlaveMap* map, const uint8_t* request, uint32_t size,
                                   uint8_t* reply);

}  // namespace velmora
