// The 16- and 31-channel analog input card library on the simulated backplane.
#include "kovquedd/kov_quedd02HW.h"

#include "quedd_ai_core.h"

extern "C" {

int16_t kov_quedd02HW_Init(int32_t slot) { return kovquedd::Init("kov_quedd02HW_Init", slot); }

// The version comes back through the pointer, so the result carries only the status; a null
// pointer gives -2.
int16_t kov_quedd02HW_GetFirmwareVersion(int32_t slot, uint32_t* version) {
  return kovquedd::ReadFirmware("kov_quedd02HW_GetFirmwareVersion", slot, version);
}

int16_t kov_quedd02HW_GetSingleEndJumper(int32_t slot, int16_t* jumper) {
  return kovquedd::ReadJumper("kov_quedd02HW_GetSingleEndJumper", slot, jumper);
}

// Passes no channel count, so the core's default, kAiChannels, sets the limit.
int16_t kov_quedd02HW_ReadAIHex(int32_t slot, int32_t channel, int32_t range, int16_t* raw) {
  return kovquedd::ReadRaw("kov_quedd02HW_ReadAIHex", slot, channel, range, raw);
}

// Gives the stored float; it is not computed from the converter value.
int16_t kov_quedd02HW_ReadAI(int32_t slot, int32_t channel, int32_t range, float* value) {
  return kovquedd::ReadValue("kov_quedd02HW_ReadAI", slot, channel, range, value);
}

}  // extern "C"
