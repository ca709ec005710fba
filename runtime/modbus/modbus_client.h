#pragma once
// The Modbus client: the configured connections of table 30 poll their
// devices without a thread of their own. The cycle thread calls one step of
// ModbusMasterCycle and then one ExchangeModbusData per application cycle,
// under VmdbLock; OpenModbusClients and CloseModbusClients bracket the
// application's life on the thread that starts and stops it, while no cycle
// runs. Nothing here waits: host names are looked up on the start path only.
#include <cstdint>

namespace velmora {

struct Vmdb;

// Resolves and opens every client connection (slave maps are not), hands
// each its state, and gives the device identification its built-in texts
// back. Returns 0, also when a connection fails to open.
int OpenModbusClients(Vmdb* vmdb);
// Closes every client connection and resets the device identification.
void CloseModbusClients(Vmdb* vmdb);
// One step of every client connection, in record order; `now` is the cycle's
// millisecond tick.
void ModbusMasterCycle(Vmdb* vmdb, uint32_t now);

// One pass over every mapping, in record order, between the variables and
// the data areas (and the status, counters and unit diagnostics), then the
// written marks of the slave-map areas are cleared.
void ExchangeModbusData(Vmdb* vmdb);
// The same pass over the mappings of slave-map areas only (clearing the
// marks), or of client requests only; both write variable values into the
// data only while the request's state is 0.
void ExchangeModbusSlaveData(Vmdb* vmdb);
void ExchangeModbusClientData(Vmdb* vmdb);

}  // namespace velmora
