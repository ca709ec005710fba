// A partner's data exchange, byte for byte as it would arrive on the link,
// applied to a prepared application; ASan reports any write outside it. The
// same bytes taken by the follower's reader in the pieces a link may deliver
// (one byte at a time, and random splits) read as the whole: the same
// outcome, the same bytes written.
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

enum class Outcome { kDone, kBad, kShort };

// The bytes offered in pieces of 1 to `largest` bytes, their sizes drawn from
// a generator seeded with `seed` (a largest of 1: one byte at a time).
Outcome ReadInPieces(velmora::Vmdb* vmdb, const uint8_t* data, size_t size, uint32_t seed, uint32_t largest) {
  velmora::ExchangeRecordReader reader;
  reader.Begin(vmdb);
  uint32_t x = seed | 1;
  for (size_t at = 0; at < size;) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const size_t piece = 1 + x % largest;
    const uint32_t n = static_cast<uint32_t>(piece < size - at ? piece : size - at);
    uint32_t used = 0;
    const auto r = reader.Take(data + at, n, &used);
    if (r == velmora::ExchangeRecordReader::Result::kDone) return Outcome::kDone;
    if (r == velmora::ExchangeRecordReader::Result::kBad) return Outcome::kBad;
    if (used != n) __builtin_trap();  // wants more, yet left bytes offered
    at += used;
  }
  return Outcome::kShort;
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
  const uint32_t vmdb_size = VmdbSize(vmdb);
  auto* bytes = reinterpret_cast<uint8_t*>(vmdb);
  static uint8_t* start = new uint8_t[vmdb_size];
  static uint8_t* whole = new uint8_t[vmdb_size];
  std::memcpy(start, bytes, vmdb_size);
  Stream s{data, size, 0};
  const bool whole_done = ApplyExchangeRecords(vmdb, ReadStream, &s);
  std::memcpy(whole, bytes, vmdb_size);
  // In pieces: a stream cut short leaves the last record part written, which
  // the whole reading never starts on; done or refused, both wrote the same.
  uint32_t seed = static_cast<uint32_t>(size);
  for (size_t i = 0; i < size && i < 8; ++i) seed = seed * 31 + data[i];
  for (const uint32_t largest : {1u, 7u, 300u, 5000u}) {
    std::memcpy(bytes, start, vmdb_size);
    const Outcome o = ReadInPieces(vmdb, data, size, seed, largest);
    if ((o == Outcome::kDone) != whole_done) __builtin_trap();
    if (o != Outcome::kShort && std::memcmp(bytes, whole, vmdb_size) != 0) __builtin_trap();
  }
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
