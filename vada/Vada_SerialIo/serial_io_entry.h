#pragma once
// The driver's entry VADA_SERIALIO: one SerialMaster per level-2 child of the
// root it is opened on, in child order. The engine opens its drivers before
// the cycle thread starts and closes them after it ends, so open, exchange and
// close never overlap and the master list has no lock.
#include <cstdint>
#include <vector>

#include "serial_master.h"

namespace velmora::serialio {

extern const char kDriverVersion[];

int32_t SerialIoEntry(uint16_t operation, uint16_t driver_id, Vmdb* engine, uint16_t level, void* area,
                      uint32_t argument, void* payload);

// 0 when every port was configured and started; 1 at the first that was not
// (its master and those before it stay in the list for the close).
int32_t OpenSerialMasters(Vmdb* engine, void* root);
void CloseSerialMasters();
void ExchangeSerialMasters();
const std::vector<SerialMaster*>& SerialMasters();

}  // namespace velmora::serialio
