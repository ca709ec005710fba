#pragma once
// One serial port of the configuration (a level-2 node) and the remote
// modules below it (its level-3 children): binds each module to an object of
// the module library that serves its model, and runs the port's poll thread
// (port_scanner.h) while the engine's cycle thread calls ExchangeModules.
//
// The port may be the controller's backplane line: a port text "ONBOARD", or
// any text that does not read as "COM%d" with a number above 0. The master
// then serves it as "COM0,115200,N,8,1" without checksum or host watchdog,
// whatever the record holds, and selects each module's slot before every
// request. The configuration record itself is never written.
//
// A port without any module object gets no thread and is never opened.
// Configure, Start, Stop and the destructor run on the engine thread that
// opens and closes; Stop returns once the poll thread has ended.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/driver_lock.h"
#include "foundation/os_thread.h"
#include "port_io.h"
#include "port_scanner.h"

namespace velmora {
struct Vmdb;
}

namespace velmora::serialio {

class ModuleRegistry;

// The port record's texts and numbers as configured.
struct PortConfig {
  std::string port;
  std::string baud;
  std::string frame;
  int32_t checksum = 0;
  int32_t watchdog_s = 0;
};

// The backplane's leading unused slots: slots answering "Invalid slot" from
// slot 0 on, at most 256.
uint16_t CountUnusedSlots();

class SerialMaster {
 public:
  // `io` and `registry` default to the node's serial line and the driver's
  // registry of the program directory.
  SerialMaster(Vmdb* engine, void* node, std::unique_ptr<PortIo> io = nullptr, ModuleRegistry* registry = nullptr);
  ~SerialMaster();
  SerialMaster(const SerialMaster&) = delete;
  SerialMaster& operator=(const SerialMaster&) = delete;

  // Reads the port, binds the modules, creates the poll thread (idle). False
  // only without a node.
  bool Configure();
  // Opens the port and sets the thread running; true for an idle port.
  bool Start();
  void Stop();
  void ExchangeModules();

  bool idle() const { return idle_; }
  const PortConfig& config() const { return config_; }
  const LineSettings& line() const { return line_; }
  int32_t state() const { return state_.load(); }
  size_t ModuleCount() const { return scanner_ ? scanner_->ModuleCount() : 0; }
  // "port,baud,frame", at most 31 characters.
  std::string OpenText() const;

 private:
  static uint32_t PollThread(void* argument);
  void BindModules();

  Vmdb* engine_;
  void* node_;
  std::unique_ptr<PortIo> io_;
  ModuleRegistry* registry_;
  PortConfig config_;
  LineSettings line_;
  bool idle_ = true;
  bool has_thread_ = false;
  ThreadHandle thread_{};
  std::atomic<int32_t> state_{kPollIdle};
  vada::DriverLock lock_;
  std::unique_ptr<PortScanner> scanner_;
};

}  // namespace velmora::serialio
