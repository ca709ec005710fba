#pragma once
// kovwin: the platform of the x86 controllers as the slot card library sees
// it, simulated on this machine: x86 port input and output, the register
// window mapped through the device "MVO1:", the HAL's device identifier, the
// named events the platform's slot interrupt service sets, fine-grained
// thread priorities and a data section shared between processes. Nothing here
// touches real ports, PCI or interrupts: every access lands in one simulated
// register space (kovwin_sim.h sets it up and watches it).
#include <cstdint>
#include <thread>

#define KOVWIN_API __attribute__((visibility("default")))

namespace kovwin {

// x86 port input and output. A port is 16 bits; a wider access reaches the
// following ports, least significant byte first.
KOVWIN_API uint8_t PortIn8(uint16_t port);
KOVWIN_API uint16_t PortIn16(uint16_t port);
KOVWIN_API uint32_t PortIn32(uint16_t port);
KOVWIN_API void PortOut8(uint16_t port, uint8_t value);
KOVWIN_API void PortOut16(uint16_t port, uint16_t value);
KOVWIN_API void PortOut32(uint16_t port, uint32_t value);

// Reads and writes at a 32-bit address of a window that "MVO1:" mapped. An
// address outside every mapped window reads 0xFF and ignores writes.
KOVWIN_API uint8_t MemRead8(uint32_t address);
KOVWIN_API uint16_t MemRead16(uint32_t address);
KOVWIN_API void MemWrite8(uint32_t address, uint8_t value);
KOVWIN_API void MemWrite16(uint32_t address, uint16_t value);

// The HAL I/O control: for kHalGetDeviceId the device identifier record into
// `out` (at most `size` bytes). False when the control fails.
constexpr uint32_t kHalGetDeviceId = 0x01010054;
KOVWIN_API bool HalIoControl(uint32_t code, void* out, uint32_t size, uint32_t* returned);

// Stream devices. Only "MVO1:" exists; its controls 628 (register window)
// and 632 (SRAM window) take a 12-byte record whose first u32 receives the
// window's base address. DeviceIoControl answers 1 on success.
using DeviceHandle = int32_t;
constexpr DeviceHandle kNoDevice = -1;
constexpr uint32_t kMapRegisterWindow = 628;
constexpr uint32_t kMapSramWindow = 632;
KOVWIN_API DeviceHandle DeviceOpen(const char* name);
KOVWIN_API int32_t DeviceIoControl(DeviceHandle device, uint32_t code, void* record, uint32_t size);
KOVWIN_API void DeviceClose(DeviceHandle device);

// Named events, auto-reset, created not signalled. Creating a name that
// exists gives a handle to the same event; the event lives until its last
// handle is closed. EventWait waits without time-out; false for a handle that
// is not open.
using EventHandle = uintptr_t;
constexpr EventHandle kNoEvent = 0;
KOVWIN_API EventHandle EventCreate(const char* name);
KOVWIN_API bool EventSet(EventHandle event);
KOVWIN_API bool EventWait(EventHandle event);
KOVWIN_API void EventClose(EventHandle event);

// The fine-grained priority of a thread, 0 (most urgent) to 255. False for a
// level outside that scale. The simulation keeps the level only.
KOVWIN_API bool SetThreadPriority(std::thread::native_handle_type thread, int priority);
KOVWIN_API int ThreadPriority(std::thread::native_handle_type thread);

// A data section of `size` bytes shared by every process that maps the same
// name: a file under the directory the setting KOVWIN_SHARED_DIR names, or,
// without the setting, memory of this process only. Zero-filled when new;
// the same address for every mapping of a name in one process. Null when it
// cannot be mapped.
KOVWIN_API void* MapSharedSection(const char* name, uint32_t size);

}  // namespace kovwin
