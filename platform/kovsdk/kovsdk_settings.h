#pragma once
// The settings of the simulated controller: the one place that says what the
// stand-in controller looks like. Each setting is an environment variable,
// read when it is needed (the memory sizes when the memory is mapped).
//
//   KOVSDK_PROGRAM_DIR    program directory; default: the running executable's
//                         folder. The runtime's --dir sets it for itself and
//                         the programs it starts; kovsim_SetProgramDirectory
//                         overrides both in the calling process.
//   KOVSDK_MEMORY_DIR     folder of the retain memory files
//                         "kovsdk_memory0.bin" and "kovsdk_memory1.bin";
//                         default: the program directory.
//   KOVSDK_MEMORY0_SIZE   bytes of memory type 0; default 65536.
//   KOVSDK_MEMORY1_SIZE   M, the size memory type 1 reports; default 65536.
//                         The file holds 2 x M bytes (see kovsdk.h).
//   KOVSDK_COM<n>         device of serial port COMn, e.g. KOVSDK_COM1=/dev/ttyUSB0
//                         or a pty path in tests; default: /dev/ttyS<n-1>.
//                         COM0 is the controller's backplane line, to the
//                         modules in the slots; it has no default.
//   KOVSDK_BACKPLANE      the backplane file the slot cards start from (see
//                         kovsdk_backplane.h); the live state is kept in
//                         "<file>.live" beside it. Default: none, nine empty
//                         slots private to the process.
//
//   KOVSDK_ROTARY_ID      position of the rotary switch; default 0.
//   KOVSDK_SERIAL_NUMBER  serial number text (at most 16 characters used);
//                         default "0011AABBCCDDEEFF".
//   KOVSDK_CALL_LOG       file the calls of the LEDs, buzzer and clock are
//                         appended to, one line each; default: none.
//
// Sizes are decimal or 0x-hex, from 16 bytes to 256 MiB; another value falls
// back to the default.
#include <cstdint>
#include <string>

namespace kovsim {

constexpr uint32_t kDefaultMemorySize = 65536;

std::string ProgramDirectory();  // ends in '/'
std::string MemoryDirectory();   // ends in '/'
uint32_t MemorySizeSetting(uint32_t type);
std::string ComDevice(uint32_t port);  // empty for an unmapped port 0
std::string BackplaneFile();           // empty when not set
bool SetProgramDirectoryOverride(const char* path);
int32_t RotaryIdSetting();
std::string SerialNumberSetting();
std::string CallLogFile();  // empty when not set

// A path with backslashes as separators, in native form.
std::string NativePath(const char* path);

}  // namespace kovsim
