#pragma once
// kov_quedd01W: the card library of the 8- and 16-channel analog input cards,
// as the slot driver calls it. Results, range codes and registers as in
// kov_quedd02HW.h; channel and range pass as 16 bits, and the firmware and
// jumper queries answer in their results.
#include <stdint.h>

#include "kovquedd/kov_quedd02HW.h"

#ifdef __cplusplus
extern "C" {
#endif

KOV_QUEDD_API int16_t kov_quedd01W_Init(int32_t slot);
KOV_QUEDD_API int16_t kov_quedd01W_GetFirmwareVer_L1(int32_t slot);
// 0 when the single-ended jumper is cleared.
KOV_QUEDD_API int16_t kov_quedd01W_GetSingleEndJumper(int32_t slot);
KOV_QUEDD_API int16_t kov_quedd01W_ReadAIHex(int32_t slot, int16_t channel, int16_t range, int16_t* raw);
KOV_QUEDD_API int16_t kov_quedd01W_ReadAI(int32_t slot, int16_t channel, int16_t range, float* value);

#ifdef __cplusplus
}
#endif
