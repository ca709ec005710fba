#pragma once
// kov_quedd05U: the card library of the four- and eight-channel analog output
// cards, as its x86 build behaves. Results are 0 on success; Init answers -1
// for a slot without a card of this kind and 0xFFFF for a card of another
// variant; the writes answer -7 while the module watchdog is tripped and not
// enabled (tripped and enabled: the trip is reset first), -1 before a
// successful Init. Range codes: 0 0-5 V, 1 0-10 V, 2 -5-5 V, 3 -10-10 V,
// 4 4-20 mA, 5 0-20 mA. Registers: kovquedd/quedd05_registers.h.
#include <stdint.h>

#include "kovquedd/kov_quedd02HW.h"

#ifdef __cplusplus
extern "C" {
#endif

KOV_QUEDD_API int32_t kov_quedd05U_Init(int32_t slot);
KOV_QUEDD_API int32_t kov_quedd05U_GetFirmwareVersion(int32_t slot, uint16_t* version);
// The raw value is unsigned over the range for codes 0, 1, 4, 5 and signed
// for 2 and 3. The channel index is limited to the card's last channel.
KOV_QUEDD_API int32_t kov_quedd05U_WriteAOHex(int32_t slot, int32_t channel, int16_t range, int16_t raw);
// The value is limited to its range and converted to the raw value. The
// call log shows the float's bits as received.
KOV_QUEDD_API int32_t kov_quedd05U_WriteAO(int32_t slot, int32_t channel, int16_t range, float value);

#ifdef __cplusplus
}
#endif
