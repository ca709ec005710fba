// The 8- and 16-channel analog input card library on the simulated backplane.
// The queries that answer in their result give the register, or the failure
// code when the call fails.
#include "kovquedd/kov_quedd01W.h"

#include "quedd_ai_core.h"

extern "C" {

int16_t kov_quedd01W_Init(int32_t slot) { return kovquedd::Init("kov_quedd01W_Init", slot); }

int16_t kov_quedd01W_GetFirmwareVer_L1(int32_t slot) {
  uint32_t version = 0;
  const int16_t result = kovquedd::ReadFirmware("kov_quedd01W_GetFirmwareVer_L1", slot, &version);
  return result == kovquedd::kDone ? static_cast<int16_t>(version) : result;
}

int16_t kov_quedd01W_GetSingleEndJumper(int32_t slot) {
  int16_t jumper = 0;
  const int16_t result = kovquedd::ReadJumper("kov_quedd01W_GetSingleEndJumper", slot, &jumper);
  return result == kovquedd::kDone ? jumper : result;
}

int16_t kov_quedd01W_ReadAIHex(int32_t slot, int16_t channel, int16_t range, int16_t* raw) {
  return kovquedd::ReadRaw("kov_quedd01W_ReadAIHex", slot, channel, range, raw);
}

int16_t kov_quedd01W_ReadAI(int32_t slot, int16_t channel, int16_t range, float* value) {
  return kovquedd::ReadValue("kov_quedd01W_ReadAI", slot, channel, range, value);
}

}  // extern "C"
