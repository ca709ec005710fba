#pragma once
// kov_quedd04W: the card library of the multi-function card (two digital
// inputs, two digital outputs, six analog inputs, two analog outputs), as the
// slot driver calls it. Results are 16-bit: 0 on success, -1 when the slot
// holds no card, -2 for a channel, range or out-parameter the card cannot
// serve. Input range codes as kov_quedd02HW; output range codes 0 +/-10V,
// 1 +/-5V, 2 0~10V, 3 0~5V, 4 0~20mA. Registers: kovquedd/quedd04_registers.h.
#include <stdint.h>

#include "kovquedd/kov_quedd02HW.h"

#ifdef __cplusplus
extern "C" {
#endif

KOV_QUEDD_API int16_t kov_quedd04W_Init(int32_t slot);
KOV_QUEDD_API int16_t kov_quedd04W_GetFirmwareVer(int32_t slot);
// The digital inputs (bit i of *inputs_word, byte i of inputs[2], non-zero
// for on) and the digital outputs (bit i of *outputs_word, byte i of
// outputs[2]) as they stand.
KOV_QUEDD_API int16_t kov_quedd04W_ReadDIO(int32_t slot, uint16_t* inputs_word, uint16_t* outputs_word,
                                           uint8_t* inputs, uint8_t* outputs);
// Sets digital output 0 or 1 on (any value but 0) or off.
KOV_QUEDD_API int16_t kov_quedd04W_WriteDOBit(int32_t slot, int32_t channel, int16_t value);
KOV_QUEDD_API int16_t kov_quedd04W_ReadAIHex(int32_t slot, int32_t channel, int16_t range, int16_t* raw);
KOV_QUEDD_API int16_t kov_quedd04W_ReadAI(int32_t slot, int32_t channel, int16_t range, float* value);
// Outputs: raw values are signed 16 bits over the range's largest magnitude
// (32768 at 10 V on +/-10V and 0~10V); engineering values are limited to the
// range and converted to raw.
KOV_QUEDD_API int16_t kov_quedd04W_WriteAOHex(int32_t slot, int32_t channel, int16_t range, int16_t raw);
KOV_QUEDD_API int16_t kov_quedd04W_WriteAO(int32_t slot, int32_t channel, int16_t range, float value);

#ifdef __cplusplus
}
#endif
