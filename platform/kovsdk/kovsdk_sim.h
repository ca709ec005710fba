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

#ifdef __cplusplus
}
#endif
