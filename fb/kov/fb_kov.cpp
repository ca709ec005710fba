// Fb_Kov: the controller block library as the runtime loads it from "FB\".
#include <cstdint>

#include "foundation/block_handler.h"
#include "kov/kov_blocks.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the build
// hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

using velmora::Vmdb;

EXPORT int FbDll_IsValid() { return 1; }
EXPORT const char* FbDll_GetBlockName(int number) { return velmora::fb::KovBlockName(number); }

// The handler's answer is returned unchanged, whatever the command.
#define KOV_BLOCK(name, handler)                                                                      \
  EXPORT int name(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params) { \
    return velmora::fb::handler(command, vmdb, class_data, instance, params);                         \
  }

// These names repeat the strings in kKovBlocks; if the two differ, FbDll_GetBlockName reports a
// name that is not exported.
KOV_BLOCK(KOV_GETROTARYID, KovGetRotaryId)
KOV_BLOCK(KOV_SETLED, KovSetLed)
KOV_BLOCK(KOV_GETSERIALNO, KovGetSerialNo)
KOV_BLOCK(KOV_BUZZERBEEP, KovBuzzerBeep)
KOV_BLOCK(KOV_BUZZERSTOP, KovBuzzerStop)
KOV_BLOCK(KOV_RTRESTART, KovRtRestart)
KOV_BLOCK(KOV_SETSYSTEMTI, KovSetSystemTime)
KOV_BLOCK(KOV_SETLOCALTIM, KovSetLocalTime)
