#pragma once
// kov_quedd03W: the card library of the eight-channel analog output cards, as
// the slot driver calls it: voltage outputs -10 to 10 V, current outputs 0 to
// 20 mA, as raw converter values (signed 16 bits, 3276.8 a volt; 1638.4 a
// milliampere) or engineering values. Results are 0 on success, -1 when the
// slot holds no card, -2 for a channel outside 0 to 7. Registers (range 0
// voltage, 1 current): kovquedd/quedd05_registers.h.
#include <stdint.h>

#include "kovquedd/kov_quedd02HW.h"

#ifdef __cplusplus
extern "C" {
#endif

KOV_QUEDD_API int16_t kov_quedd03W_Initial(int32_t slot);
KOV_QUEDD_API int16_t kov_quedd03W_GetFirmwareVersion(int32_t slot);
KOV_QUEDD_API int16_t kov_quedd03W_VoltageOut(int32_t slot, int32_t channel, float volts);
KOV_QUEDD_API int16_t kov_quedd03W_CurrentOut(int32_t slot, int32_t channel, float milliamperes);
KOV_QUEDD_API int16_t kov_quedd03W_VoltageOut_Hex(int32_t slot, int32_t channel, int16_t raw);
KOV_QUEDD_API int16_t kov_quedd03W_CurrentOut_Hex(int32_t slot, int32_t channel, int16_t raw);

#ifdef __cplusplus
}
#endif
