// Arbitrary extended requests against a VMDB built from the monitoring
// application (symbols, every value table, pointers, an SFC step, a raw area)
// whose signal recorder runs: each input is a sequence of requests, with a
// recorder sampling step and a moving cycle stamp between them. An answer
// must fit its reply area, and the test workbench must be able to take every
// successful information-query answer apart.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codeimage/monitor_sample_image.h"
#include "foundation/byte_order.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "workbench/comm_server.h"
#include "workbench/extended_request.h"
#include "workbench/signal_recorder.h"
#include "workbench_client/monitoring.h"

namespace {

using namespace velmora;

// A request type that no workbench sends: its bytes configure the recorder.
constexpr uint8_t kConfigureRecorder = 0xF0;

struct Fixture {
  std::vector<uint8_t> image = tools::monitor::MonitorApp().Build();
  Vmdb* vmdb = nullptr;
  std::vector<uint8_t> pristine;

  Fixture() {
    const CodeImage code{image.data(), static_cast<uint32_t>(image.size())};
    VmdbTable directory[kVmdbTableCount]{};
    if (SizeVmdbDirectory(code, directory) != 0) std::abort();
    vmdb = AllocateVmdb(ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    if (!AssignVmdbAddresses(vmdb, VmdbSize(vmdb)) || BuildVmdb(code, vmdb, false, false) != 0) std::abort();
    // Recording at once on the three signals, as the application's first cycle starts it.
    const uint16_t words[] = {kRecorderConfigured | kRecorderStartAtOnce, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3};
    ConfigureSignalRecorder(vmdb, reinterpret_cast<const uint8_t*>(words));
    auto* block = reinterpret_cast<const uint8_t*>(vmdb);
    pristine.assign(block, block + VmdbSize(vmdb));
  }
  void Reset() { std::memcpy(vmdb, pristine.data(), pristine.size()); }
};

void Serve(Vmdb* vmdb, const uint8_t* data, size_t length) {
  // The request as a slot holds it: zeros behind the bytes received.
  uint8_t request[kExtendedReplyCapacity]{};
  std::memcpy(request, data, length);
  if (vmdb != nullptr && length >= 2 && request[1] == kConfigureRecorder) {
    ConfigureSignalRecorder(vmdb, request + 2);
    return;
  }
  uint8_t reply[kExtendedReplyCapacity];  // exactly the slot's room: the sanitizer sees any write past it
  const uint32_t size =
      ExecuteExtendedRequestSized(vmdb, request, static_cast<uint32_t>(length), reply, kEventServerPort);
  if (size < 4 || size > kExtendedReplyCapacity || LoadBe16(reply + 2) + 4u != size) std::abort();
  if (length >= 2 && request[1] == kExtendedInfoQuery && reply[1] == 0 &&
      !wbclient::ParseInfoAnswers(wbclient::Bytes(reply + 4, reply + size))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  fixture.Reset();
  // The first byte: bit 0 runs without an application.
  Vmdb* vmdb = (data[0] & 1) != 0 ? nullptr : fixture.vmdb;
  VmdbStatus* status = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  size_t at = 1;
  // Then requests, each behind a u16 length (at most a frame's request).
  while (size - at >= 2) {
    const size_t length = std::min<size_t>(LoadBe16(data + at) % kMaxEngineFrameLength, size - at - 2);
    at += 2;
    Serve(vmdb, data + at, length);
    at += length;
    if (status != nullptr) {
      status->cycle_stamp += 7;
      SampleSignalRecorder(vmdb);
    }
  }
  return 0;
}
