#pragma once
// The application's handle heap as one operation on text buffers, XML nodes
// or menus uses it.
//
// Every block the operation locks is pinned here and unlocked when the
// session ends, whatever path the operation takes. A block the same session
// has pinned already is refused, on both kinds of heap (the fixed kind
// refuses a second lock by itself, the growable kind would not), so that an
// operation never works on one block under two names: a buffer given as its
// own source, or a damaged structure whose links lead back into a block in
// use.
//
// A pinned block comes with its size. The bytes of a block are not to be
// trusted: the application writes any bytes it likes into a text buffer (and
// can then name that block as a node), and a fixed heap comes back from
// "j8.hot". Every field read out of a block is checked against that size, and
// every walk along links is bounded by the heap's handle limit.
#include <cstdint>

namespace velmora {

struct HandleHeap;
struct Vmdb;
struct VmdbStatus;

struct HeapBlock {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  explicit operator bool() const { return data != nullptr; }
};

class HeapSession {
 public:
  explicit HeapSession(Vmdb* vmdb);
  ~HeapSession();
  HeapSession(const HeapSession&) = delete;
  HeapSession& operator=(const HeapSession&) = delete;

  // False when the application has no heap: every operation then does nothing.
  bool has_heap() const { return heap_ != nullptr; }
  Vmdb* vmdb() const { return vmdb_; }
  // The status record, or null in a VMDB without one.
  VmdbStatus* status() const { return status_; }

  // Locks and pins a live block; empty for handle 0, a free handle, a block
  // locked elsewhere or one this session holds already.
  HeapBlock Pin(uint32_t handle);
  void Unpin(uint32_t handle);
  // A new zero-filled block, or 0. Other blocks do not move.
  uint32_t Alloc(uint32_t bytes);
  // Unpins the block if pinned, then frees it.
  void Free(uint32_t handle);
  // Compaction steps; pinned blocks stay where they are.
  void Collect(uint32_t steps);
  // No chain of distinct blocks is longer than this.
  uint32_t HandleLimit() const;

 private:
  static constexpr int kMaxPins = 16;
  int PinIndex(uint32_t handle) const;

  Vmdb* vmdb_;
  HandleHeap* heap_;
  VmdbStatus* status_;
  uint32_t pins_[kMaxPins] = {};
  int pin_count_ = 0;
};

}  // namespace velmora
