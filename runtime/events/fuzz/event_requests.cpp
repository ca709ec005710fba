// Hostile bytes on the event port and in the public-variable section: the
// input is cut into a byte stream that the request collector takes piece by
// piece (each complete request parsed and answered with a frame built from
// queued items, as a poll does), and into a public-variable section that an
// image carries and the production walks into a VMDB.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "events/event_frame.h"
#include "events/event_server.h"
#include "events/variable_events.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"

namespace velmora {
namespace {

// A record as the server lays it out, with small queues so that drops,
// losses and full frames all happen; never connected.
struct FuzzClient {
  FuzzClient() {
    std::memset(static_cast<void*>(&client), 0, sizeof client);
    client.socket = kNoSocket;
    client.id = 3;
    const uint32_t sizes[kEventQueueCount] = {64, 48, 600, 300};
    uint8_t* at = buffers;
    for (int k = 0; k < kEventQueueCount; ++k) {
      client.queues[k].capacity = sizes[k];
      client.queues[k].buffer = at;
      client.queues[k].flags = 1;
      at += sizes[k];
    }
  }
  // Queues an item the way the server does (processor order).
  void Queue(int k, uint8_t event_class, uint8_t code, uint8_t length) {
    EventQueue& q = client.queues[k];
    if (q.used + 12u + length > q.capacity) {
      ++q.lost;
      return;
    }
    uint8_t* item = q.buffer + q.used;
    item[0] = event_class;
    item[1] = code;
    item[2] = length;
    item[3] = 3;
    std::memset(item + 4, 0x5A, 8u + length);
    q.used += 12u + length;
    q.flags = 0;
  }
  EventClient client;
  uint8_t buffers[64 + 48 + 600 + 300];
};

void FuzzRequests(const uint8_t* data, size_t size) {
  FuzzClient fc;
  EventClient& c = fc.client;
  size_t at = 0;
  while (at < size) {
    // One control byte: the piece length and a few items to queue first.
    const uint8_t control = data[at++];
    for (int i = 0; i < (control >> 6); ++i) fc.Queue(i & 3, i == 2 ? 4 : 8, control, control & 0xFF);
    const uint16_t wanted = EventRequestWanted(&c);
    const size_t piece = std::min<size_t>({static_cast<size_t>(control & 0x3F), wanted, size - at});
    std::memcpy(c.frame + c.position, data + at, piece);
    at += piece;
    switch (CollectRequestBytes(&c, static_cast<uint16_t>(piece))) {
      case RequestProgress::kMore:
        continue;
      case RequestProgress::kTooLong:
        c.position = c.total = 0;
        continue;
      case RequestProgress::kBadTag:
      case RequestProgress::kComplete:
        ParseEventRequest(&c);
        BuildEventFrame(&c);
        // Acknowledge what was framed, as the next valid request would.
        for (EventQueue& q : c.queues) {
          std::memmove(q.buffer, q.buffer + q.framed, q.used - q.framed);
          q.used -= q.framed;
          q.framed = 0;
          q.flags = q.used == 0 ? 1 : 0;
          q.lost = static_cast<uint16_t>(q.lost - (q.reported < q.lost ? q.reported : q.lost));
          q.reported = 0;
        }
        if (c.total > kEventFrameBufferSize) std::abort();
        c.position = c.total = 0;
        continue;
    }
  }
}

// One server for the whole run, listening on a port the system chooses; no
// client connects, so every value finds its clients absent.
EventServer* ScanServer() {
  static EventServer* server = [] {
    EventServerConfig config{};
    config.queue_sizes[0] = config.queue_sizes[1] = config.queue_sizes[2] = config.queue_sizes[3] = 256;
    auto* s = static_cast<EventServer*>(std::malloc(EventServerSize(&config)));
    if (s != nullptr && EventServerOpen(s, &config) != 0) {
      std::free(s);
      s = nullptr;
    }
    return s;
  }();
  return server;
}

void FuzzPublicSection(const uint8_t* data, size_t size) {
  tools::CodeImageBuilder b;
  b.SetSizing(tools::ValueTable::k8Bit, 4, 4, 0)
      .SetSizing(tools::ValueTable::k32Bit, 4, 4, 0)
      .SetSizing(tools::ValueTable::kString, 2, 2, 0)
      .AddStringSize(20);
  b.AddPointer(2, 1).SetPointerSizing(2, 2);
  b.SetExtensionLevel(25).SetRawArea(32, 32);
  // The section runs to the image's end, so a missing terminator is met.
  b.SetExtensionSection(4, std::vector<uint8_t>(data, data + size));
  const std::vector<uint8_t> bytes = b.Build();
  const CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
  VmdbTable directory[kVmdbTableCount]{};
  if (SizeVmdbDirectory(image, directory) != 0) return;
  Vmdb* vmdb = AllocateVmdb(ComputeVmdbSize(directory));
  if (vmdb == nullptr) return;
  std::memcpy(vmdb->tables, directory, sizeof directory);
  if (AssignVmdbAddresses(vmdb, VmdbSize(vmdb)) && BuildVmdb(image, vmdb, true, true) == 0) {
    ProducePublicVariables(image, vmdb, ScanServer());
    ScanVariableEvents(vmdb, ScanServer(), true, true);
  }
  ReleaseAppHeap(vmdb);
  FreeVmdb(vmdb);
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::SetTraceOutput(nullptr);
  if (size == 0) return 0;
  // The first byte chooses the target, so one corpus serves both.
  if (data[0] & 1) {
    velmora::FuzzRequests(data + 1, size - 1);
  } else {
    velmora::FuzzPublicSection(data + 1, size - 1);
  }
  return 0;
}
