#pragma once
// KOVSDK: the controller SDK as the runtime calls it. This library stands in
// for the controller's own SDK on a Linux machine; the simulated controller's
// settings (program directory, retain memory, serial port map) are described in
// kovsdk_settings.h.
#include <stdint.h>
#include <wchar.h>

#define KOVSDK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// The program directory, ending in the directory separator, into a buffer of
// size characters. Returns the text's length; 0 (and an empty text) when it
// does not fit.
KOVSDK_API uint32_t kov_GetCurrentDirectory(char* buffer, uint32_t size);
KOVSDK_API uint32_t kov_GetCurrentDirectoryW(wchar_t* buffer, uint32_t size);

// Retain memory. Memory type 0 holds kov_GetMemorySize(0) bytes. Memory type 1
// reports M = kov_GetMemorySize(1) and holds 2 x M bytes: the runtime keeps its
// store from address M on and exports and imports 2 x (M - 4) bytes from 0.
// Another type has size 0. Reads and writes return 1 when the range lies wholly
// inside the memory; otherwise they copy nothing, a read fills the buffer with
// zeros, and the result is 0.
KOVSDK_API uint32_t kov_GetMemorySize(uint32_t type);
KOVSDK_API int32_t kov_ReadMemory(uint32_t address, void* buffer, uint32_t length, uint32_t type);
KOVSDK_API int32_t kov_WriteMemory(uint32_t address, const void* buffer, uint32_t length, uint32_t type);

// Opens the serial line of a configuration text "COMn[,baud[,parity[,bits[,stop]]]]"
// (defaults 9600, N, 8, 1; parity N, E, O, M or S; bits 5-8; stop 1 or 2;
// letters in any case). COMn is the device the port map of kovsdk_settings.h
// gives; COM0 is the backplane line to the modules in the slots, which reach
// the one kov_ChangeSlot selected. The line is raw, exclusive to this handle, and reads wait at most
// 100 ms for a first byte. Returns the handle (a file descriptor) or -1.
KOVSDK_API int32_t uart_Open(const char* config);
// Drops what is still queued for output and closes the line.
KOVSDK_API void uart_Close(int32_t handle);

// Slot cards (the simulated backplane of kovsdk_backplane.h). Slots are
// numbered from 0.
// The name of the slot into a buffer of at least 16 bytes (at most 16 are
// written; a name of 15 characters or fewer ends with its NUL): the model of
// the card in it, or "Invalid slot" for a slot without a card; 0.
// A slot beyond the backplane: nothing written, 1. Without a buffer: -1.
KOVSDK_API int32_t kov_GetModuleName(uint8_t slot, char* name);
// Digital words of the card in the slot, bit i = point i, `count` points
// (at most 32) of unit 0. The result's low byte is 1 on success and 0 when
// the slot holds no card, the unit or count does not exist or `bits` is null;
// a failed read leaves *bits as it was.
KOVSDK_API int32_t kov_ReadDI(uint32_t unit, uint32_t slot, uint32_t count, uint32_t* bits);
KOVSDK_API int32_t kov_ReadDO(uint32_t unit, uint32_t slot, uint32_t count, uint32_t* bits);
KOVSDK_API int32_t kov_WriteDO(uint32_t unit, uint32_t slot, uint32_t count, uint32_t bits);
// Selects the slot whose card the following card accesses reach. The
// simulated backplane reaches every slot at once: the call is logged (as
// "kov_ChangeSlot <slot> 0 0x0 -> 0"), and a slot on the backplane is kept as
// the one the controller's internal serial line reaches (kovsim_SelectedSlot).
KOVSDK_API void kov_ChangeSlot(uint8_t slot);

// The controller's own hardware (the simulated controller of kovsdk_sim.h).
// The position of the rotary switch; the argument selects the switch (0).
KOVSDK_API int32_t kov_GetRotaryID(int32_t argument);
// Switches the LEDs of the selection on (1) or off (0); 1.
KOVSDK_API int32_t kov_EnableLEDs(uint8_t selection, int32_t on);
// The serial number as a NUL-terminated text of at most 16 characters, so a
// buffer of 17 bytes always holds it; 1 (0 without a buffer).
KOVSDK_API int32_t kov_GetSerialNumber(char* buffer);
// Sounds the buzzer (the two arguments as the controller takes them) and stops it; 1.
KOVSDK_API int32_t kov_BuzzerBeep(uint16_t first, uint32_t second);
KOVSDK_API int32_t kov_StopBuzzer(void);

// The controller's clock, in the platform's date-and-time record. Setting it
// checks every field (year 1601-30827, month 1-12, day of week 0-6, day within
// the month, hour, minute, second, milliseconds below 24, 60, 60, 1000) and
// returns 1; a bad record or none changes nothing, sets the last error to 87
// and returns 0. The system time is UTC, the local time the zone's.
typedef struct KovDateTime {
  uint16_t year;
  uint16_t month;
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
} KovDateTime;
KOVSDK_API int32_t kov_SetSystemTime(const KovDateTime* time);
KOVSDK_API int32_t kov_SetLocalTime(const KovDateTime* time);
// Writes the registry of the root key named ("HKEY_LOCAL_MACHINE") to its
// hive file (see registry/registry.h); 1, or 0 for another name or a failed
// write.
KOVSDK_API int32_t kov_RegSave(const wchar_t* root);
// Restarts the controller: recorded as the line "Reboot" (see kovsdk_sim.h),
// nothing more; 1.
KOVSDK_API int32_t kov_Reboot(void);

// The error code of the calling thread's last failed call.
KOVSDK_API uint32_t kov_GetLastError(void);

#ifdef __cplusplus
}
#endif
