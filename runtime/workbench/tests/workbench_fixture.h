#pragma once
// Test support: a program directory of its own, a free port, and a fake
// runtime main thread that serves the workbench through the network services
// exactly as the runtime's loop does (poll, next request, act, release), with
// a small stand-in life cycle: downloads go to "j8.cod", a start builds the
// VMDB from it and a cycle thread counts a DINT, a stop saves "j8.hot".
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "foundation/vmdb.h"
#include "workbench/comm_server.h"
#include "workbench/workbench_services.h"

namespace velmora::testing {

class TempProgramDir {
 public:
  TempProgramDir();
  ~TempProgramDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

uint16_t FreePort();
std::vector<uint8_t> ReadWhole(const std::string& path);
void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes);

// The counting application: DINT 1 counts cycles, its initial value is 1000.
constexpr uint16_t kCounterIndex = 1;
constexpr uint32_t kCounterInitial = 1000;
constexpr uint32_t kAppStamp = 0x5EED1234;
tools::CodeImageBuilder CounterApp();

// An extended request as the server executes it: the request part of a
// kind-1 frame built by the client, and the reply taken apart.
struct ExtendedAnswer {
  uint8_t id = 0;
  uint8_t status = 0;
  std::vector<uint8_t> data;
};
ExtendedAnswer ExecuteFrame(Vmdb* vmdb, const std::vector<uint8_t>& frame);

// A VMDB built from an image as a cold start builds it.
Vmdb* BuildFromImage(const std::vector<uint8_t>& image);
void FreeBuilt(Vmdb* vmdb);

class FakeRuntime {
 public:
  // Opens the server on `port` (and the serial channel when given; discovery
  // only when a port for it is given) and starts serving on a thread of its own.
  explicit FakeRuntime(uint16_t port, const char* serial = nullptr, uint16_t discovery_port = 0);
  ~FakeRuntime();

  bool running() const { return running_; }
  int starts() const { return starts_; }
  int last_start_kind() const { return last_start_kind_; }
  CommServer* server() { return server_.get(); }
  // The serial slot's flags as the open left them, read before the serving
  // thread started (the slot itself belongs to that thread from then on).
  uint16_t serial_slot_flags_at_open() const { return serial_slot_flags_at_open_; }

 private:
  void Loop();
  void Dispatch(int kind, int slot);
  uint16_t Download(int kind, int slot);
  uint16_t Start(int kind, int slot);
  uint16_t ColdStart();
  uint16_t WarmStart();
  void Stop();
  void Cycle();

  WorkbenchServices services_;
  std::unique_ptr<CommServer> server_;
  std::mutex vmdb_lock_;
  Vmdb* vmdb_ = nullptr;
  std::vector<uint8_t> code_;
  uint16_t serial_slot_flags_at_open_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> last_start_kind_{0};
  std::thread cycle_;
  std::thread thread_;
};

}  // namespace velmora::testing
