/*
 * Moves bytes between a SerialPort record and its open line. Sending has two stages: SerialWrite
 * puts bytes into the ring under the queue's lock, and SerialTxThread takes them out and writes
 * them to the line; receiving reads the line directly in the caller's thread. The line and the
 * queue are looked up from the record's object numbers on each call, so a number that no longer
 * resolves makes the call do nothing. The line outlives the thread that writes to it: opening sets
 * it up first, closing shuts it last.
 */
#include "foundation/serial_port.h"

#include <fcntl.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/object_table.h"
#include "foundation/os_thread.h"
#include "sync/annotated_mutex.h"
#include "kovsdk/kovsdk.h"

namespace velmora {

// Only the ring needs the lock: line is set before the thread starts and not changed afterwards,
// and stop is atomic because another thread sets it.
struct TxQueue {
  ThreadHandle thread{};
  Mutex lock;  // the port lock: held around one RingGet or RingPut only
  RingBuffer* ring TSA_PT_GUARDED_BY(lock) = nullptr;
  int line = -1;
  std::atomic<bool> stop{false};
};

namespace {

int LineOf(const SerialPort* port) {
  intptr_t line = -1;
  if (port->handle == 0 || port->handle == -1) return -1;
  return ObjectGet(port->handle, ObjectKind::SerialLine, nullptr, &line) ? static_cast<int>(line) : -1;
}

TxQueue* QueueOf(const SerialPort* port) {
  return port->tx_queue == 0 ? nullptr : static_cast<TxQueue*>(ObjectPtr(port->tx_queue, ObjectKind::TxQueue));
}

// Reads return at once with what has arrived and writes never block: the
// writer thread retries a byte the line does not take.
void MakeNonBlocking(int line) {
  termios tio{};
  if (tcgetattr(line, &tio) == 0) {
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(line, TCSANOW, &tio);
  }
  const int flags = fcntl(line, F_GETFL);
  if (flags >= 0) fcntl(line, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void SerialInit(SerialPort* port) { std::memset(port, 0, sizeof *port); }

int32_t SerialIsOpen(const SerialPort* port) { return LineOf(port) >= 0 ? 1 : 0; }

int32_t SerialOpen(SerialPort* port, const char* config) {
  if (SerialIsOpen(port)) return 1;
  if (config == nullptr || strncasecmp(config, "COM", 3) != 0) return 0;
  SerialInit(port);
  const int32_t line = uart_Open(config);
  if (line == -1) return 0;
  MakeNonBlocking(line);
  port->handle = ObjectAdd(ObjectKind::SerialLine, nullptr, line);
  // TxQueueCreate finds the line through port->handle, so the handle must be registered by now.
  TxQueue* queue = port->handle != 0 ? TxQueueCreate(port, kSerialTxRingSize) : nullptr;
  port->tx_queue = queue != nullptr ? ObjectAdd(ObjectKind::TxQueue, queue) : 0;
  // Zero here covers a failure of any step above. A queue that got no number already has a running
  // thread, which is joined before its line is closed.
  if (port->tx_queue == 0) {
    if (queue != nullptr) TxQueueDestroy(queue);
    if (port->handle != 0) ObjectRemove(port->handle);
    uart_Close(line);
    port->handle = 0;
    return 0;
  }
  return 1;
}

void SerialClose(SerialPort* port) {
  const int line = LineOf(port);
  if (line < 0) return;
  if (TxQueue* queue = QueueOf(port)) {
    ObjectRemove(port->tx_queue);
    // Joins the writer thread, which must be gone before uart_Close: it could otherwise write to a
    // descriptor number already given to something else.
    TxQueueDestroy(queue);
  }
  ObjectRemove(port->handle);
  uart_Close(line);
  SerialInit(port);
  port->handle = -1;
}

uint16_t SerialWrite(SerialPort* port, uint16_t count, const void* bytes) {
  TxQueue* queue = SerialIsOpen(port) ? QueueOf(port) : nullptr;
  if (queue == nullptr || bytes == nullptr) return 0;
  MutexLock lock(queue->lock);
  // May store only a part: with 250 bytes waiting in the 256-byte ring, a write of 10 stores 6 and
  // returns 6, and the other 4 remain the caller's to send again.
  return static_cast<uint16_t>(RingPut(queue->ring, bytes, count));
}

uint16_t SerialRead(SerialPort* port, uint16_t count, void* buffer) {
  const int line = LineOf(port);
  if (line < 0 || buffer == nullptr || count == 0) return 0;
  const ssize_t n = read(line, buffer, count);
  return n > 0 ? static_cast<uint16_t>(n) : 0;
}

RingBuffer* RingCreate(uint32_t size) {
  if (size == 0) return nullptr;
  auto* ring = new (std::nothrow) RingBuffer{};
  if (ring == nullptr) return nullptr;
  ring->buffer = static_cast<uint8_t*>(std::calloc(size, 1));
  if (ring->buffer == nullptr) {
    delete ring;
    return nullptr;
  }
  ring->size = size;
  return ring;
}

void RingFree(RingBuffer* ring) {
  if (ring == nullptr) return;
  std::free(ring->buffer);
  delete ring;
}

void RingClear(RingBuffer* ring) {
  std::memset(ring->buffer, 0, ring->size);
  ring->read_index = 0;
  ring->write_index = 0;
  ring->full = 0;
}

uint32_t RingGet(RingBuffer* ring, void* destination, uint32_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t taken = 0;
  while (taken < count && (ring->full != 0 || ring->read_index != ring->write_index)) {
    out[taken++] = ring->buffer[ring->read_index];
    ring->read_index = (ring->read_index + 1) % ring->size;
    // One byte taken always leaves room; cleared here, equal indexes mean empty again.
    ring->full = 0;
  }
  return taken;
}

uint32_t RingPut(RingBuffer* ring, const void* source, uint32_t count) {
  const auto* in = static_cast<const uint8_t*>(source);
  uint32_t stored = 0;
  while (stored < count && ring->full == 0) {
    ring->buffer[ring->write_index] = in[stored++];
    ring->write_index = (ring->write_index + 1) % ring->size;
    // Catching up with the reader means the last free place was used: with size 4, read index 0
    // and write index 3, the next byte moves the write index to 0 and sets the flag.
    if (ring->write_index == ring->read_index) ring->full = 1;
  }
  return stored;
}

TxQueue* TxQueueCreate(const SerialPort* port, uint32_t ring_size) {
  const int line = LineOf(port);
  if (line < 0) return nullptr;
  auto* queue = new (std::nothrow) TxQueue;
  if (queue == nullptr) return nullptr;
  queue->line = line;
  queue->ring = RingCreate(ring_size);
  // The thread starts only once the queue is complete.
  if (queue->ring == nullptr || !StartJoinableThread(SerialTxThread, queue, kPriorityNormal, &queue->thread)) {
    // Reached with or without a ring, as RingFree accepts null; no thread runs here, so there is
    // none to join.
    RingFree(queue->ring);
    delete queue;
    return nullptr;
  }
  return queue;
}

void TxQueueDestroy(TxQueue* queue) {
  if (queue == nullptr) return;
  queue->stop.store(true);
  // The thread uses the ring and the lock until it ends, so nothing is freed before the join.
  JoinThread(queue->thread);
  RingFree(queue->ring);
  delete queue;
}

uint32_t SerialTxThread(void* raw) {
  auto* queue = static_cast<TxQueue*>(raw);
  while (!queue->stop.load()) {
    uint8_t byte = 0;
    uint32_t taken = 0;
    {
      // The lock is released before the write below, so a slow line does not hold up SerialWrite.
      MutexLock lock(queue->lock);
      taken = RingGet(queue->ring, &byte, 1);
    }
    if (taken == 0) {
      SleepMs(1);
      continue;
    }
    // A byte once taken is written before anything else, however long the
    // line refuses it; only the stop ends the wait.
    while (write(queue->line, &byte, 1) != 1) {
      if (queue->stop.load()) return 0;
      SleepMs(1);
    }
  }
  return 0;
}

}  // namespace velmora
