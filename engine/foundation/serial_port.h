#pragma once
// Serial ports: the SerialPort record, its 256-byte transmit ring and the
// writer thread that drains the ring one byte at a time, so that a writer never
// waits for the line and a reader takes only what has arrived.
//
// The record keeps its 48-byte layout because block instances, Modbus
// connection records and the server's slots embed it in the VMDB. Its handle
// and transmit queue fields are object numbers of this build's object table
// (kinds SerialLine and TxQueue), never descriptors or pointers: a record that
// comes back from "j8.hot", or a copy of a record, resolves to nothing and so
// reads as closed instead of reaching a line of the new process.
//
// The writer thread holds the queue, which holds its own copy of the line, not
// the record's address: the record may therefore sit anywhere, and the thread
// is stopped by a flag and joined, never killed.
#include <cstddef>
#include <cstdint>

namespace velmora {

struct SerialPort {
  int32_t handle;          // 0 after SerialInit, -1 after SerialClose: both closed
  uint32_t read_area[5];   // the controller's overlapped-I/O record; unused, 0
  uint32_t write_area[5];  // likewise for the writer's writes
  int32_t tx_queue;        // the TxQueue; 0 while closed
};
static_assert(sizeof(SerialPort) == 48);
static_assert(offsetof(SerialPort, handle) == 0);
static_assert(offsetof(SerialPort, read_area) == 4);
static_assert(offsetof(SerialPort, write_area) == 24);
static_assert(offsetof(SerialPort, tx_queue) == 44);

constexpr uint32_t kSerialTxRingSize = 256;

// Full is read index = write index with the full flag set, so all size bytes
// are usable; empty is the same with the flag clear.
struct RingBuffer {
  uint8_t* buffer;
  uint32_t size;
  uint32_t read_index;
  uint32_t write_index;
  uint32_t full;
};

struct TxQueue;

void SerialInit(SerialPort* port);
// 1 when the handle is neither 0 nor -1 and names an open line of this process.
int32_t SerialIsOpen(const SerialPort* port);
// 1 when the port is open afterwards (an open port ignores the text); 0 when
// the text does not begin with "COM" (any letter case) or the line or its
// queue cannot be set up; the handle then stays 0.
int32_t SerialOpen(SerialPort* port, const char* config);
// Drops what is queued, closes the line and sets the handle to -1; nothing for
// a closed port.
void SerialClose(SerialPort* port);
// Queues as many of the bytes as fit into the ring, in order; returns how many.
uint16_t SerialWrite(SerialPort* port, uint16_t count, const void* bytes);
// What the line has received, up to count, without waiting.
uint16_t SerialRead(SerialPort* port, uint16_t count, void* buffer);

RingBuffer* RingCreate(uint32_t size);  // null for size 0
void RingFree(RingBuffer* ring);
void RingClear(RingBuffer* ring);
uint32_t RingGet(RingBuffer* ring, void* destination, uint32_t count);
uint32_t RingPut(RingBuffer* ring, const void* source, uint32_t count);

// A queue with its lock, ring and running writer thread for the port's line;
// null when the port has no line or a part cannot be created.
TxQueue* TxQueueCreate(const SerialPort* port, uint32_t ring_size);
// Stops the writer thread (flag and join) and frees everything.
void TxQueueDestroy(TxQueue* queue);
// The writer thread's body: until stopped, takes one byte under the lock and
// writes it, retrying every 1 ms while the line takes nothing.
uint32_t SerialTxThread(void* queue);

}  // namespace velmora
