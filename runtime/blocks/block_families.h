#pragma once
// The families of blocks the library is built from. Adding a family: its
// file with its definitions, and one line here and in block_families.cpp.
#include <span>

#include "blocks/block_def.h"

namespace velmora {

BlockFamily EdgeCounterBlocks();    // edge detectors, bistables, counters, small logic
BlockFamily TimerBlocks();          // timers, blinkers, pulse generators
BlockFamily SignalBlocks();         // averages, hysteresis, integration, filters, generators
BlockFamily PidBlock();             // the PID controller of the library table
BlockFamily AlarmCalendarBlocks();  // alarms with acknowledgement, date and time
BlockFamily StackQueueBlocks();     // STACKINT, FIFO, LIFO
BlockFamily ArrayBlocks();          // count, find, fill, minimum, maximum and sort of arrays
BlockFamily PlaybackCurveStepBlocks();  // signal playback, curves and surfaces, SFC steps
BlockFamily CsvLogBlock();          // LOGFILECSV
BlockFamily SerialBlocks();         // SERIO, SERIO_B and the COM_ blocks on the serial port table
BlockFamily TextBufferBlocks();     // text buffers in the application heap
BlockFamily XmlBlocks();            // XML documents in the application heap
BlockFamily MenuBlocks();           // operator menus on XML node trees
BlockFamily ModbusSlaveBlocks();    // Modbus TCP and UDP slave ports of the application
BlockFamily ModbusMasterBlocks();   // Modbus requests of the application's own over TCP and RTU
BlockFamily ModbusRtuSlaveBlocks(); // Modbus RTU slaves on serial lines, the request history

// Every family, in the order they are searched (a name appears in one only).
std::span<const BlockFamily> BlockFamilies();

}  // namespace velmora
