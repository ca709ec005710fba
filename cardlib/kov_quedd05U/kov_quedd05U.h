#pragma once
// kov_quedd05U: the slot card library of the x86 controllers. The slot,
// backplane, interrupt, EEPROM and system functions of the controller, and
// the analog-output card with four or eight channels.
//
// Registers are reached by x86 port I/O, or on the platform of type 4 through
// a memory window mapped when the library loads; every register offset means
// the same register in both. The slot and interrupt functions report failures
// as the calling thread's last error (kov_GetLastError); the card functions
// by their results.
//
// Card range codes: 0 0-5 V, 1 0-10 V, 2 -5-5 V, 3 -10-10 V, 4 4-20 mA,
// 5 0-20 mA. Slots of the card functions are 0 to 7, channels 0 to 7 (a
// channel past the card's last is its last); a slot, channel or range outside
// these does nothing and answers -1 (the output functions), or 0 where the
// function has no error result.
#include <stdint.h>
#include <wchar.h>

#define KOVQ_API __attribute__((visibility("default")))

#ifdef __cplusplus
// The two card register functions carry their parameter types in their
// exported names.
KOVQ_API uint16_t In(int32_t slot, uint16_t reg);
KOVQ_API void Ou(int32_t slot, uint16_t reg, int16_t value);

extern "C" {
#endif

// Platform and window.
KOVQ_API int16_t _kov_get_CPUtype(void);
KOVQ_API int32_t pub_KOV_Init(uint32_t unused);
KOVQ_API void pub_KOV_Deinit(void);
KOVQ_API int32_t pub_Terrasq_Init(void);
KOVQ_API void pub_Terrasq_Deinit(void);

// Registers, ports and slot windows (slot taken as unsigned 8 bits; register r
// of slot s at 8192 + 2048 x s + r).
KOVQ_API uint8_t _kov_inp(uint32_t offset);
KOVQ_API void _kov_outp(uint32_t offset, uint8_t value);
KOVQ_API uint16_t _kov_inpw(uint32_t offset);
KOVQ_API void _kov_outpw(uint32_t offset, uint16_t value);
KOVQ_API uint8_t _kov_slot_inp(uint32_t slot, uint32_t offset);
KOVQ_API void _kov_slot_outp(uint32_t slot, uint32_t offset, uint8_t value);
KOVQ_API uint16_t _kov_slot_inpw(uint32_t slot, uint32_t offset);
KOVQ_API void _kov_slot_outpw(uint32_t slot, uint32_t offset, uint16_t value);
KOVQ_API uint32_t _kov_slot_addr(uint32_t slot, uint32_t offset);
KOVQ_API uint32_t _kov_get_slot_offset(uint32_t slot);
KOVQ_API uint32_t _kov_get_base_address(void);
KOVQ_API uint16_t _kov_sram_inpw(uint32_t offset);
KOVQ_API void _kov_sram_outpw(uint32_t offset, uint16_t value);
KOVQ_API uint32_t _kov_map(uint32_t a, uint32_t b);
KOVQ_API uint32_t _kov_slot_map(uint32_t a, uint32_t b);
// Always x86 port I/O.
KOVQ_API uint32_t inprw(uint16_t port);
KOVQ_API void outprw(uint16_t port, uint32_t value);
KOVQ_API uint8_t read_sb1_regb(uint8_t reg);
KOVQ_API void write_sb1_regb(uint8_t reg, uint8_t value);

// Slot interrupts (slots 1 to kov_GetSlotCount()). A service function's
// result: 0 or 1 acknowledge and wait again, 3 end the slot's thread, other
// values wait again without acknowledging.
typedef int32_t (*kov_SlotService)(void);
KOVQ_API void kov_SetTriggerType(uint32_t slot, uint32_t type);
KOVQ_API void kov_EnableSlotInterrupt(uint32_t slot, uint8_t enable);
KOVQ_API void kov_InterruptDone(uint32_t slot);
KOVQ_API int32_t kov_InterruptInitialize(uint32_t slot);
// 0 with last error 65537 when this process has registered the slot already,
// 65545 when another process has.
KOVQ_API int32_t kov_RegisterSlotInterrupt(uint32_t slot, kov_SlotService service);
KOVQ_API int32_t kov_UnregisterSlotInterrupt(uint32_t slot);
KOVQ_API int32_t kov_SetSlotInterruptPriority(uint32_t slot, int32_t priority);
KOVQ_API uintptr_t kov_GetSlotInterruptEvent(uint32_t slot);
KOVQ_API void kov_SetSlotInterruptEvent(uint32_t slot, uintptr_t event);
KOVQ_API uint32_t kov_GetSlotInterruptID(uint32_t slot);

// Backplane and system.
KOVQ_API uint32_t kov_GetSlotCount(void);
KOVQ_API void kov_GetBackplaneID(char* text);  // at least 16 bytes
KOVQ_API uint8_t kov_GetDIPSwitch(void);
KOVQ_API void kov_ChangeSlot(uint32_t slot);
KOVQ_API void kov_EnableRetrigger(uint8_t value);
KOVQ_API void kov_EOI(void);
KOVQ_API void kov_ResetBackplane(void);
KOVQ_API void kov_ResetSystemToDefault(void);
KOVQ_API void kov_EnableRisingEdgeIRQ(uint32_t a);
KOVQ_API void kov_ClearRisingEdgeIRQ(uint32_t a);
KOVQ_API int32_t kov_GetRisingEdgeEnableStatus(uint32_t a);
KOVQ_API int32_t kov_GetRisingEdgeIRQStatus(uint32_t a);
KOVQ_API void kov_EnableEEPROM(uint8_t enable);
KOVQ_API int32_t kov_WideToAnsiString(const wchar_t* wide, char* narrow);
KOVQ_API int32_t kov_WideStringToAnsi(const wchar_t* wide, char* narrow);
KOVQ_API int32_t kov_AnsiToWideString(const char* narrow, wchar_t* wide);
KOVQ_API int32_t kov_GetCurrentDirectoryW(wchar_t* buffer, uint32_t capacity);
KOVQ_API int32_t kov_GetCurrentDirectory(char* buffer, uint32_t capacity);
KOVQ_API void kov_DoEvent(void);
KOVQ_API void kov_DoEvents(void);
KOVQ_API void _kov_refresh_screen(void);

// Last error of the calling thread and the texts of the codes.
KOVQ_API void kov_SetLastError(uint32_t code);
KOVQ_API uint32_t kov_GetLastError(void);
KOVQ_API void kov_ClearLastError(void);
KOVQ_API void kov_GetErrorMessage(uint32_t code, wchar_t* text);  // 44 characters hold every text

// Analog-output card: registers, card memory, output.
KOVQ_API int32_t kov_quedd05U_GetFirmwareVersion(int32_t slot, uint16_t* version);
KOVQ_API int32_t kov_quedd05U_GetLibVersion(void);
KOVQ_API void kov_quedd05U_GetLibDate(char* text);  // 12 bytes
KOVQ_API void kov_quedd05U_InitDC2DC(int32_t slot);
KOVQ_API int32_t kov_quedd05U_FRAM_ReadByte(int32_t slot, int32_t area, int32_t address, uint8_t* value);
KOVQ_API int32_t kov_quedd05U_FRAM_WriteByte(int32_t slot, int32_t area, int32_t address, uint8_t value);
KOVQ_API int32_t kov_quedd05U_WriteAO(int32_t slot, int32_t channel, int16_t range, float value);
KOVQ_API int32_t kov_quedd05U_WriteAOHex(int32_t slot, int32_t channel, int16_t range, int16_t code);
KOVQ_API int32_t kov_quedd05U_DA(int32_t slot, int32_t channel, int16_t range, uint16_t da, int32_t mode);
KOVQ_API int32_t kov_quedd05U_ReadAO(int32_t slot, int32_t channel, int16_t* range, float* value);
KOVQ_API int32_t kov_quedd05U_ReadAOHex(int32_t slot, int32_t channel, int16_t* range, int16_t* code);
KOVQ_API int32_t kov_quedd05U_ReadPowerOn_AO(int32_t slot, int32_t channel, int16_t* range, float* value);
KOVQ_API int32_t kov_quedd05U_ReadPowerOnHex_AO(int32_t slot, int32_t channel, int16_t* range, int16_t* code);
KOVQ_API int32_t kov_quedd05U_ReadSafe_AO(int32_t slot, int32_t channel, int16_t* range, float* value);
KOVQ_API int32_t kov_quedd05U_ReadSafeHex_AO(int32_t slot, int32_t channel, int16_t* range, int16_t* code);

// Calibration.
KOVQ_API int32_t kov_quedd05U_ReadAO_GainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t* gain,
                                                int16_t* offset);
KOVQ_API int32_t kov_quedd05U_WriteAO_GainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t gain,
                                                 int16_t offset);
KOVQ_API int32_t kov_quedd05U_LoadAO_DefaultGainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t* gain,
                                                       int16_t* offset);
KOVQ_API int32_t kov_quedd05U_SaveAO_DefaultGainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t gain,
                                                       int16_t offset);
KOVQ_API int32_t kov_quedd05U_RecoverAODefaultSetting(int32_t slot);
KOVQ_API int32_t kov_quedd05U_LoadUserDate(int32_t slot, int32_t channel, int16_t range, uint16_t* year,
                                           uint16_t* month, uint16_t* day);
KOVQ_API int32_t kov_quedd05U_SaveUserDate(int32_t slot, int32_t channel, int16_t range, uint16_t year, uint8_t month,
                                           uint8_t day);
KOVQ_API int32_t kov_quedd05U_LoadDefaultDate(int32_t slot, int32_t channel, int16_t range, uint16_t* year,
                                              uint16_t* month, uint16_t* day);
KOVQ_API int32_t kov_quedd05U_SaveDefaultDate(int32_t slot, int32_t channel, int16_t range, uint16_t year,
                                              uint8_t month, uint8_t day);

// Initialisation, power-on and safe values, module watchdog.
KOVQ_API int16_t kov_quedd05U_Init(int32_t slot);
KOVQ_API int32_t kov_quedd05U_GetPowerOnEnStatus(int32_t slot, int16_t* status);
KOVQ_API int32_t kov_quedd05U_SetPowerOnEnStatus(int32_t slot, int16_t status);
KOVQ_API int32_t kov_quedd05U_WritePowerOn_AO(int32_t slot, int32_t channel, int16_t range, float value);
KOVQ_API int32_t kov_quedd05U_WritePowerOnHex_AO(int32_t slot, int32_t channel, int16_t range, int16_t code);
KOVQ_API int32_t kov_quedd05U_WriteSafe_AO(int32_t slot, int32_t channel, int16_t range, float value);
KOVQ_API int32_t kov_quedd05U_WriteSafeHex_AO(int32_t slot, int32_t channel, int16_t range, int16_t code);
KOVQ_API int32_t kov_quedd05U_ProcessSafeValue(int32_t slot);
KOVQ_API int32_t kov_quedd05U_SaveCurrentDA(int32_t slot, int32_t flag);
KOVQ_API int32_t kov_quedd05U_SetModuleWDTConfig(int32_t slot, int16_t enable, int32_t time, int32_t recover);
KOVQ_API int32_t kov_quedd05U_GetModuleWDTConfig(int32_t slot, int16_t* enable, int32_t* time, int32_t* recover);
KOVQ_API int16_t kov_quedd05U_GetModuleWDTStatus(int32_t slot);
KOVQ_API void kov_quedd05U_RefreshModuleWDT(int32_t slot);
KOVQ_API int32_t kov_quedd05U_ResetModuleWDT(int32_t slot);
KOVQ_API int16_t kov_quedd05U_GetModuleLastOutputStatus(int32_t slot);

#ifdef __cplusplus
}
#endif
