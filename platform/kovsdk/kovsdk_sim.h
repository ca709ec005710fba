#pragma once
// Controls of the simulated controller that the real SDK does not have: the
// program directory set at start, and a reload of the settings for tests.
#include "kovsdk/kovsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets the program directory for the rest of the process (null: back to the
// setting or the default). A backslash is a directory separator; the directory
// must exist. Returns 1 when taken, 0 when the directory does not exist.
KOVSDK_API int32_t kovsim_SetProgramDirectory(const char* path);
// Releases the retain memories and the backplane; the next access maps them
// again with the settings then in force.
KOVSDK_API void kovsim_Reload(void);

// The controller's hardware as a test sets and watches it. Settable values
// start from the settings of kovsdk_settings.h (KOVSDK_ROTARY_ID,
// KOVSDK_SERIAL_NUMBER); every call of the LEDs, the buzzer and the clock is
// recorded as one line ("EnableLEDs 3 1", "BuzzerBeep 440 100", "StopBuzzer",
// "SetSystemTime 2026-12-17 3 10:20:30.400", "SetLocalTime ...") in memory
// and, when KOVSDK_CALL_LOG names a file, appended to it.
KOVSDK_API void kovsim_SetRotaryId(int32_t position);
// Null: back to the setting. Texts longer than 16 characters are cut.
KOVSDK_API void kovsim_SetSerialNumber(const char* text);
// The next read of the serial number answers this text, once.
KOVSDK_API void kovsim_SetNextSerialNumberRead(const char* text);
// The recorded lines so far, each ended by '\n', into the buffer (cut to its
// size, NUL-terminated); the record is emptied. Returns the full length.
KOVSDK_API uint32_t kovsim_TakeCalls(char* buffer, uint32_t size);
// The clock as last set: 1 and the record, or 0 when it was never set.
KOVSDK_API int32_t kovsim_GetClock(int32_t local, KovDateTime* time);

#ifdef __cplusplus
}
#endif
