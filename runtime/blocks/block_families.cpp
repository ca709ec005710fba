/*
 * Gathers the block families into one list, which FindInFamilies walks from the front, taking the
 * first definition whose name matches.
 */
#include "blocks/block_families.h"

namespace velmora {

std::span<const BlockFamily> BlockFamilies() {
  // Static, so the returned span outlives the call.
  static const BlockFamily families[] = {
      EdgeCounterBlocks(),
      TimerBlocks(),
      SignalBlocks(),
      PidBlock(),
      AlarmCalendarBlocks(),
      StackQueueBlocks(),
      ArrayBlocks(),
      PlaybackCurveStepBlocks(),
      CsvLogBlock(),
      SerialBlocks(),
      TextBufferBlocks(),
      XmlBlocks(),
      MenuBlocks(),
      ModbusSlaveBlocks(),
      ModbusMasterBlocks(),
      ModbusRtuSlaveBlocks(),
  };
  return families;
}

}  // namespace velmora
