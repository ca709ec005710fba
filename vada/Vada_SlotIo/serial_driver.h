#pragma once
// The hand-over of the serial module series: the serial remote I/O driver
// "Vada_SerialIo.dll" is loaded by name the first time an open walk meets a
// module of that series, receives open, close and exchange of the opened root
// with unchanged arguments, and is unloaded when that root closes. It gets no
// trace sink from this library. Called under the entry's DriverLock.
#include <cstdint>

#include "foundation/io_config.h"

namespace velmora::vada {

// Loads the library from the program directory, else from its "vada" folder
// (any letter case), and binds VADA_SERIALIO. When neither loads: the trace
// "[KOV IO] ERROR: Vada_SerialIo.dll failed to load." and nothing bound.
void LoadSerialDriver();
// Unloads it; its close has returned before, so its threads have ended.
void UnloadSerialDriver();
// Calls the bound entry with the arguments as given; nothing when unbound.
void ForwardToSerialDriver(uint16_t operation, uint16_t driver_id, Vmdb* vmdb, uint16_t level, void* area,
                           uint32_t argument, void* payload);
bool SerialDriverLoaded();

}  // namespace velmora::vada
