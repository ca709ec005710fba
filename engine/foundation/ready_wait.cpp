/*
 * Gathers descriptors into parallel arrays, hands them to one poll call and keeps what poll
 * reported, so that Ready can answer for a single socket. Object numbers are turned into
 * descriptors as they are added, so adding comes before Wait and Wait before Ready. A WakeUp is an
 * eventfd polled along with the rest.
 */
#include "foundation/ready_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/object_table.h"

namespace velmora {

WakeUp::WakeUp() : descriptor_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeUp::~WakeUp() {
  if (descriptor_ >= 0) close(descriptor_);
}

void WakeUp::Signal() {
  if (descriptor_ < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the waiter: nothing is lost when this fails.
  [[maybe_unused]] const ssize_t written = write(descriptor_, &one, sizeof one);
}

void ReadyWait::Add(int descriptor, short events, Socket socket) {
  if (descriptor < 0 || count_ >= kCapacity) return;
  descriptors_[count_] = descriptor;
  events_[count_] = events;
  ready_[count_] = 0;
  sockets_[count_] = socket;
  ++count_;
}

void ReadyWait::AddSocket(Socket socket, bool sending) {
  intptr_t fd = -1;
  if (socket <= 0 || !ObjectGet(socket, ObjectKind::Socket, nullptr, &fd)) return;
  Add(static_cast<int>(fd), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), socket);
}

void ReadyWait::AddSerialLine(const SerialPort* port) {
  intptr_t line = -1;
  if (port == nullptr || port->handle == 0 || port->handle == -1) return;
  if (!ObjectGet(port->handle, ObjectKind::SerialLine, nullptr, &line)) return;
  Add(static_cast<int>(line), POLLIN, kNoSocket);
}

void ReadyWait::AddWakeUp(const WakeUp& wake) {
  if (wake.descriptor_ < 0 || count_ >= kCapacity) return;
  // Noted before Add raises count_, so it is the index the wake-up receives; the capacity check
  // above keeps it from naming a place that was not filled.
  wake_ = count_;
  Add(wake.descriptor_, POLLIN, kNoSocket);
}

bool ReadyWait::Wait(uint32_t timeout_ms) {
  pollfd set[kCapacity];
  for (int i = 0; i < count_; ++i) set[i] = pollfd{descriptors_[i], events_[i], 0};
  // The cap also keeps the value positive as an int: 0xFFFFFFFF would become -1, on which poll
  // waits without end.
  const int timeout = timeout_ms > 60000 ? 60000 : static_cast<int>(timeout_ms);
  int ready = poll(set, static_cast<nfds_t>(count_), timeout);
  if (ready < 0 && errno == EINTR) ready = 1;  // a signal: the caller looks again
  for (int i = 0; i < count_; ++i) ready_[i] = set[i].revents;
  if (wake_ >= 0 && (set[wake_].revents & POLLIN) != 0) {
    uint64_t count = 0;
    // One read sets the eventfd counter back to 0, so several signals together end one wait.
    [[maybe_unused]] const ssize_t drained = read(descriptors_[wake_], &count, sizeof count);
  }
  return ready > 0;
}

bool ReadyWait::Ready(Socket socket) const {
  for (int i = 0; i < count_; ++i) {
    if (sockets_[i] == socket) return ready_[i] != 0;
  }
  return true;
}

}  // namespace velmora
