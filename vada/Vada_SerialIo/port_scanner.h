#pragma once
// The work of a port's poll thread: picks the next due module by a weighted
// round robin over the three scan classes (on call 3, continuous 2, periodic
// 1 a round), sends the module's requests one at a time, waits for each reply
// within the module's time-out, repeats failed requests within the scan's
// retry allowance, selects the module's slot first on the backplane line, and
// sends the host-alive broadcast every half host-watchdog period.
//
// Input still pending on the line is dropped before each request, so a late
// reply never becomes the next request's. A stop request (the poll state
// leaving "run") is seen within one wait step, in the reply wait and in the
// write loop alike.
//
// Locking: the port's DriverLock is held for the due checks, each request
// build, each reply check, the start of a scan and ExchangeModules (on the
// cycle thread), never across line reads, writes or waits. The lists own the
// modules: they are released in class order 0, 1, 2.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/driver_lock.h"
#include "host_alive_command.h"
#include "poll_list.h"
#include "port_io.h"

namespace velmora::serialio {

// The poll thread's state word.
enum PollState : int32_t {
  kPollRun = 0,
  kPollIdle = 1,
  kPollStopRequest = 2,
  kPollStopped = 3,
};

// The line as the master serves it.
struct LineSettings {
  std::string port_text;     // the port as traced ("COM0" on the backplane)
  bool internal = false;     // the controller's backplane line: slot selection
  bool onboard = false;      // the port text was "ONBOARD"
  uint16_t slot_offset = 0;  // leading unused slots of the backplane
  int32_t flags = 0;         // the modules' command flags
  uint32_t watchdog_ms = 0;  // host watchdog; 0: no host-alive broadcast
};

class PortScanner {
 public:
  // Request and reply areas: room for the longest reply of any module (a
  // read-all reply of 142 bytes) with its terminator.
  static constexpr uint32_t kAreaSize = 256;
  static constexpr int32_t kClassCount = 3;

  PortScanner(PortIo& io, vada::DriverLock& lock, const std::atomic<int32_t>& state, const LineSettings& line);
  ~PortScanner();
  PortScanner(const PortScanner&) = delete;
  PortScanner& operator=(const PortScanner&) = delete;

  // Files the module under its scan class (a class outside 0-2 counts as
  // continuous); the scanner owns it from then on.
  void AddModule(modules::RemoteModule* module);
  size_t ModuleCount() const;
  // One pass of the running thread: host-alive when due, the next module,
  // its scan.
  void Pass();
  // On the cycle thread: every module's Exchange, class by class.
  void ExchangeModules();
  // The slot that reaches a module of this address on the backplane line.
  uint8_t BackplaneSlot(int32_t address) const;
  modules::RemoteModule* current() const { return current_; }

 private:
  void NextModule();
  void SendHostAlive();
  void ScanModule(modules::RemoteModule* module);
  // False when a stop request ended the write.
  bool SendRequest(modules::ModuleCommandInterface* command, modules::ModuleResult* built);
  modules::ModuleResult ReceiveReply(modules::ModuleCommandInterface* command);
  void Report(modules::ModuleResult result) const;
  void DropPendingInput();
  bool Stopping() const { return state_.load() != kPollRun; }

  PortIo& io_;
  vada::DriverLock& lock_;
  const std::atomic<int32_t>& state_;
  const LineSettings line_;
  std::unique_ptr<HostAliveCommand> host_alive_;
  std::unique_ptr<PollList> lists_[kClassCount];
  modules::RemoteModule* current_ = nullptr;
  uint32_t last_alive_ = 0;
  char request_[kAreaSize] = {};
  char reply_[kAreaSize] = {};
  uint32_t reply_length_ = 0;
};

}  // namespace velmora::serialio
