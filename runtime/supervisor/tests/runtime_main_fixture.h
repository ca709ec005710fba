#pragma once
// Test support for the runtime main thread: the runtime started on a
// workbench port, a discovery port and an event port of its own, with a
// workbench connected over loopback TCP.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>

#include "supervisor/runtime_config.h"
#include "supervisor_fixture.h"
#include "workbench_client/workbench_client.h"

namespace velmora {

// DINT 1 of the running application, read as the workbench reads memory.
inline std::optional<int32_t> ReadCounter(wbclient::Link& link) {
  const auto reply = link.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0));
  if (!reply || reply->status != 0 || reply->data.size() != 12 || reply->data[0] != 0) return std::nullopt;
  const uint8_t* v = reply->data.data() + 8;
  return static_cast<int32_t>(v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24);
}

class RuntimeMainTest : public SupervisorTest {
 protected:
  // Event port 0: the system chooses one.
  void StartRuntime(uint16_t event_port = 0) {
    port_ = wbclient::FreePort(SOCK_STREAM);
    discovery_port_ = wbclient::FreePort(SOCK_DGRAM);
    SetDiscoveryPort(discovery_port_);
    SetEventServerPort(event_port);
    RuntimeConfig config = DefaultRuntimeConfig();
    config.workbench_port = port_;
    std::ofstream(layout_.path() / "Config.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(&config), sizeof config);
    ASSERT_TRUE(StartRuntimeMainThread());
    runtime_started_ = true;
    ASSERT_TRUE(WaitFor([&] { return link_.Connect(port_, std::chrono::milliseconds(100)); }));
  }
  // Ends the runtime this test started, once. A terminate asked with no
  // runtime running stays asked for the next start (in this process, the
  // next test's), so none is asked twice.
  void TerminateRuntime() {
    if (!runtime_started_) return;
    runtime_started_ = false;
    RequestRuntimeTerminate();
  }
  void TearDown() override {
    link_.Close();
    TerminateRuntime();
    SupervisorTest::TearDown();
  }

  uint16_t port_ = 0;
  uint16_t discovery_port_ = 0;
  wbclient::TcpLink link_;

 private:
  bool runtime_started_ = false;
};

}  // namespace velmora
