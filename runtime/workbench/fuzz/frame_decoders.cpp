// Random bytes through the TCP and serial frame collectors, and every complete
// request through the download, start and extended-request decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "workbench/comm_server.h"
#include "workbench/download_request.h"
#include "workbench/extended_request.h"

namespace {

using namespace velmora;

// Hands one complete request to all three decoders in turn, whatever its type, so each must tell
// for itself whether the request is its own.
void Decode(CommServer* server) {
  DownloadRequest download{};
  if (ParseDownloadRequest(server, 1, &download) == 1 && download.data_size != 0) {
    // Reading the last byte turns a data pointer and size that leave valid memory into a real bad
    // access; size 0 is excluded because size - 1 would wrap.
    volatile uint8_t last = download.data[download.data_size - 1];
    (void)last;
  }
  StartRequest start{};
  if (ParseStartRequest(server, 1, &start) == 1) {
    volatile size_t length = std::strlen(start.name);
    (void)length;
  }
  if (const uint8_t* request = CommServerExtendedRequest(server, 1)) {
    uint8_t reply[kExtendedReplyCapacity];
    ExecuteExtendedRequestSized(nullptr, request, kExtendedReplyCapacity, reply, kEventServerPort);
  }
}

void Drive(CommServer* server, const uint8_t* data, size_t size, bool serial) {
  // The server outlives a single input, so it is zeroed here to make each run depend on its own
  // bytes alone.
  std::memset(server, 0, sizeof *server);
  CommSlot& slot = server->slots[0];
  slot.number = 1;
  slot.flags = kSlotInUse | (serial ? kSlotSerial : kSlotTcp);
  size_t at = 0;
  while (at < size) {
    // The first byte of each step says how much the transport delivers.
    const size_t offer = 1 + data[at] % 64;
    // A step byte of 70 offers 1 + 70 % 64 = 7 bytes; a slot that wants 4 takes 4, and the byte
    // after those is the next step byte.
    ++at;
    uint16_t take = CommSlotWanted(&slot);
    if (take > offer) take = static_cast<uint16_t>(offer);
    if (take > size - at) take = static_cast<uint16_t>(size - at);
    if (take == 0) break;
    std::memcpy(slot.receive + slot.received, data + at, take);
    slot.received = static_cast<uint16_t>(slot.received + take);
    at += take;
    if (serial) {
      if (CollectSerialBytes(&slot)) {
        // The serial collector only reports that the bytes are to be dropped, and the caller
        // empties the slot; CollectTcpBytes does this itself.
        slot.received = 0;
        slot.expected = 0;
        slot.flags = kSlotInUse | kSlotSerial;
      }
    } else {
      CollectTcpBytes(&slot);
    }
    if ((slot.flags & kSlotRequestComplete) != 0) {
      Decode(server);
      CommServerReleaseRequest(server, 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto server = std::make_unique<CommServer>();
  Drive(server.get(), data, size, false);
  Drive(server.get(), data, size, true);
  return 0;
}
