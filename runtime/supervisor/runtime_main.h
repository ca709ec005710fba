#pragma once
// The runtime main thread: reads the settings, opens the engine and the
// servers, cold-starts the stored application, serves the workbench until
// the runtime is terminated, then closes everything in order.
#include <cstddef>
#include <cstdint>

namespace velmora {

struct CommServer;
struct DownloadRequest;
struct Vmdb;
class ReadyWait;

// 2 to 5 only in a redundant runtime mode (never in the product).
enum RuntimeStateCode : int {
  kRuntimeIdle = 0,
  kRuntimeRunning = 1,
  kRuntimeActiveIdle = 2,
  kRuntimeActiveRunning = 3,
  kRuntimePassive = 4,
  kRuntimePassiveFollowing = 5,
};

// Entry points of the operator (the dialog, or the headless program).
bool StartRuntimeMainThread();
void RequestRuntimeTerminate();
// True from the main thread's start until its first start is posted (its
// settings read, its servers and libraries opened), or it ends without one.
bool IsRuntimeStarting();
void StartStoredApplication();
void StopRunningApplication();
int GetRuntimeState();
uint32_t GetRuntimeMode();
// The three readers of the display read what the start and the cycle thread
// published, without a lock: none of them waits behind a stop.
void GetApplicationName(char* buffer, size_t size);
// Completed program passes of the running application (0 without one).
uint32_t GetApplicationCycles();
// True while a loaded application runs no program at all: it is stopped
// (status flag 0x0002), or misses a block, a function or a driver (0x4000,
// which its first cycle turns into stopped). Its cycle thread still turns, so
// the runtime state alone says running.
bool IsApplicationStopped();
// Counts every change of what the three above show (a start, a stop, a
// halt, a resume), wrapping: two reads that differ had a change between
// them, even one that came back to the same state.
uint32_t GetApplicationChanges();

// The UDP port the runtime's workbench server answers discovery on, from its
// next start on (default 11173; 0: none). Tests set it so that runtimes
// running side by side on one machine do not share the port.
void SetDiscoveryPort(uint16_t port);

// Operations of the thread itself.
uint32_t RuntimeMainThread(void* argument);
void RuntimeInit(uint16_t port, const char* serial_channel);
void StartAfterInit();
// True when the pass handed out a request. With `ready`, the wait just run
// over the server's sockets, only those found ready are tried.
bool ServeWorkbench(const ReadyWait* ready = nullptr);
uint16_t HandleDownloadRequest(int kind, const DownloadRequest& request);
void ServeExtendedRequest(CommServer* server, Vmdb* vmdb, int slot);
bool IsTerminateRequested();
void RuntimeExit();
int KernelInit();
void KernelExit(int start_result);

// The event server's port, 9000 unless set before the runtime starts (0: the
// system chooses one).
void SetEventServerPort(uint16_t port);

// The workbench server record of this runtime.
CommServer* WorkbenchServer();

}  // namespace velmora
