#pragma once
// What a thread that serves sockets and serial lines in passes does between
// passes instead of sleeping: it waits until one of them can be served, a
// wake-up is signalled, or the longest wait has passed. A request is then
// served as soon as it arrives, and an idle server makes no calls that fail.
#include <cstdint>

#include "foundation/serial_port.h"
#include "foundation/sockets.h"

namespace velmora {

// A wake-up any thread may signal to end a wait early; signals before the
// wait are kept until it runs.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  void Signal();

 private:
  friend class ReadyWait;
  int descriptor_;
};

// One wait: the set is filled anew before each wait, as what is to be served
// changes from pass to pass. Numbers that name nothing are left out. After
// the wait it tells which sockets can be served, so that the pass that
// follows tries only those.
class ReadyWait {
 public:
  static constexpr int kCapacity = 24;

  // Readable (for a listener: a connection to accept); writable too when
  // `sending`, as while a reply waits for room.
  void AddSocket(Socket socket, bool sending);
  // Readable: bytes have arrived on the line.
  void AddSerialLine(const SerialPort* port);
  void AddWakeUp(const WakeUp& wake);

  // True when something can be served (or a wake-up came) before the time-out;
  // false when the time passed without. A wake-up is consumed by the wait.
  bool Wait(uint32_t timeout_ms);

  // After the wait: true when the socket has bytes, a connection or a
  // datagram waiting, room for a reply it was watched for, or an error or a
  // hang-up to report. A socket the wait did not watch (one accepted since,
  // or one beyond the capacity) is reported ready, so that it is tried.
  bool Ready(Socket socket) const;

 private:
  void Add(int descriptor, short events, Socket socket);
  int descriptors_[kCapacity];
  short events_[kCapacity];
  short ready_[kCapacity] = {};
  Socket sockets_[kCapacity];
  int count_ = 0;
  int wake_ = -1;
};

}  // namespace velmora
