#pragma once
// kov_quedd02HW: the card library of the 16- and 31-channel analog input
// cards, as the slot driver calls it. Results are 16-bit: 0 on success, -1
// when the slot holds no card, -2 for a channel, range or out-parameter the
// card cannot serve. Range codes: 0 +/-10V, 1 +/-5V, 2 +/-2.5V, 3 +/-1.25V,
// 4 +/-20mA. Registers and their simulation: kovquedd/quedd_ai_registers.h.
#include <stdint.h>

#define KOV_QUEDD_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

KOV_QUEDD_API int16_t kov_quedd02HW_Init(int32_t slot);
KOV_QUEDD_API int16_t kov_quedd02HW_GetFirmwareVersion(int32_t slot, uint32_t* version);
// 0 in *jumper when the single-ended jumper is cleared.
KOV_QUEDD_API int16_t kov_quedd02HW_GetSingleEndJumper(int32_t slot, int16_t* jumper);
// The channel's converter value and its engineering value.
KOV_QUEDD_API int16_t kov_quedd02HW_ReadAIHex(int32_t slot, int32_t channel, int32_t range, int16_t* raw);
KOV_QUEDD_API int16_t kov_quedd02HW_ReadAI(int32_t slot, int32_t channel, int32_t range, float* value);

#ifdef __cplusplus
}
#endif
