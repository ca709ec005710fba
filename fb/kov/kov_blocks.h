#pragma once
// The controller blocks: rotary switch, LEDs, serial number, buzzer, runtime
// restart, system and local time. Each is a BlockHandler; its instance data
// keeps the sizes and fields the workbench reserves for it.
#include <cstdint>

#include "foundation/block_handler.h"

namespace velmora::fb {

struct KovBlock {
  const char* name;
  BlockHandler handler;
  uint32_t instance_size;
};

// The eight blocks in their listing order (numbers 1 to 8).
inline constexpr int kKovBlockCount = 8;
extern const KovBlock kKovBlocks[kKovBlockCount];
// The name of block number 1 to 8; null for any other number.
const char* KovBlockName(int number);

int KovGetRotaryId(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);
int KovSetLed(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);
int KovGetSerialNo(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);
int KovBuzzerBeep(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);
int KovBuzzerStop(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);
int KovRtRestart(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);
int KovSetSystemTime(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);
int KovSetLocalTime(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params);

}  // namespace velmora::fb
