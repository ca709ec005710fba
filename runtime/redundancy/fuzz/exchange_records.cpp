// A partner's data exchange, byte for byte as it would arrive on the link,
// applied to a prepared application; ASan reports any write outside it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "redundancy/alive_frame.h"
#include "redundancy/redundancy_follower.h"

namespace {

struct Stream {
  const uint8_t* data;
  size_t size;
  size_t at;
};

bool ReadStream(void* context, uint8_t* out, uint32_t n) {
  auto* s = static_cast<Stream*>(context);
  if (s->size - s->at < n) return false;
  std::memcpy(out, s->data + s->at, n);
  s->at += n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  static Vmdb* vmdb = [] {
    VmdbTable dir[kVmdbTableCount]{};
    dir[kTableStatus] = {0, 0, 248, 0, 0, 1};
    dir[kTable8Bit] = {0, 0, 1, 0, 100, 100};
    dir[kTable32Bit] = {0, 0, 4, 0, 700, 700};
    dir[kTableSymbols] = {0, 64, 1, 0, 0, 0};
    dir[kTableIoDrivers] = {0, 3000, 1, 0, 0, 0};
    Vmdb* v = AllocateVmdb(ComputeVmdbSize(dir));
    std::memcpy(v->tables, dir, sizeof dir);
    AssignVmdbAddresses(v, VmdbSize(v));
    return v;
  }();
  // The directory itself is never written by a record.
  VmdbTable before[kVmdbTableCount];
  std::memcpy(before, vmdb->tables, sizeof before);
  Stream s{data, size, 0};
  ApplyExchangeRecords(vmdb, ReadStream, &s);
  // The same bytes read past, as when no copy takes them.
  Stream skipped{data, size, 0};
  SkipExchangeRecords(ReadStream, &skipped);
  if (std::memcmp(before, vmdb->tables, sizeof before) != 0) __builtin_trap();
  // The alive frame receiver's check on the same bytes: a frame whose CRC
  // matches is exactly the frame its LAN fields make.
  if (size >= kAliveFrameSize) {
    AliveFrame frame{};
    std::memcpy(frame.bytes, data, kAliveFrameSize);
    uint32_t lan1[2], lan2[2];
    AliveFrameLans(frame, lan1, lan2);
    const bool same = std::memcmp(MakeAliveFrame(lan1, lan2).bytes, frame.bytes, kAliveFrameSize) == 0;
    if (AliveFrameCrcMatches(frame) != same) __builtin_trap();
  }
  return 0;
}
