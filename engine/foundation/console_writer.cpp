/*
 * Carries lines from the printing threads to two descriptors through a ring of bytes. Post frames
 * a line as a header plus its text and wakes Run, which takes one entry at a time under the mutex,
 * writes it with the mutex released and then signals whoever waits in Drain. Nothing is written
 * until Start has succeeded. The destructor lets Run empty the ring before it joins the thread.
 */
#include "foundation/console_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace velmora {
namespace {

// Plain write(2), never stdio: a stdio stream's lock would be held while the
// write waits, and exit() takes every such lock to flush.
//
// A descriptor someone else made non-blocking is waited for here, on the
// writer's own thread; any other failure (a reader that has gone, a
// descriptor that is closed) loses the rest of the line, nothing else.
void WriteAll(int descriptor, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(descriptor, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // No time limit on this wait. An error or hang-up also ends it, and the next write then
      // reports the failure.
      pollfd wait{descriptor, POLLOUT, 0};
      if (poll(&wait, 1, -1) < 0 && errno != EINTR) return;
    } else {
      return;
    }
  }
}

}  // namespace

ConsoleWriter::ConsoleWriter(int output, int error, size_t capacity) : output_(output), error_(error) {
  MutexLock lock(mutex_);
  ring_.resize(capacity);
}

ConsoleWriter::~ConsoleWriter() {
  {
    // Set under the mutex, so that Run cannot miss it between its test of ending_ and its wait.
    MutexLock lock(mutex_);
    ending_ = true;
  }
  posted_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ConsoleWriter::Start() {
  MutexLock lock(mutex_);
  if (running_) return true;
  // A new thread inherits its creator's signal mask, so the mask is filled before the thread is
  // made and restored on either outcome.
  sigset_t all, kept;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &kept);
  try {
    thread_ = std::thread([this] { Run(); });
    running_ = true;
  } catch (const std::system_error&) {
    running_ = false;
  }
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  return running_;
}

void ConsoleWriter::Post(ConsoleStream stream, std::string_view line) {
  line = line.substr(0, kConsoleLineMax);
  const uint8_t header[kHeaderBytes] = {static_cast<uint8_t>(stream), static_cast<uint8_t>(line.size()),
                                        static_cast<uint8_t>(line.size() >> 8)};
  {
    MutexLock lock(mutex_);
    // CopyIn does not check for room and relies on this test. A line of 300 bytes needs 303, its
    // length stored as 44 and 1 (44 + 1 * 256).
    if (ring_.size() - used_ < kHeaderBytes + line.size()) {
      ++lost_;
      return;
    }
    CopyIn(header, kHeaderBytes);
    CopyIn(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  }
  posted_.notify_one();
}

bool ConsoleWriter::Drain(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  MutexLock lock(mutex_);
  // Each written line wakes this loop, so the state is tested again; `end` is a fixed moment, so
  // repeated wake-ups do not stretch the bound.
  while (running_ && !IdleLocked()) {
    if (written_.wait_until(lock.wait_lock(), end) == std::cv_status::timeout) break;
  }
  return running_ && IdleLocked();
}

void ConsoleWriter::Run() {
  std::vector<char> text;
  text.reserve(kConsoleLineMax + 1);
  for (;;) {
    int descriptor = -1;
    {
      MutexLock lock(mutex_);
      // Taking comes before the test of ending_, so what is still queued at the end gets written
      // first.
      while (!TakeLocked(&text, &descriptor)) {
        if (ending_) return;
        posted_.wait(lock.wait_lock());
      }
      // Set in the same hold of the mutex that took the entry; otherwise Drain could see an empty
      // ring while the line is still unwritten.
      writing_ = true;
    }
    WriteAll(descriptor, text.data(), text.size());
    {
      MutexLock lock(mutex_);
      writing_ = false;
    }
    written_.notify_all();
  }
}

bool ConsoleWriter::TakeLocked(std::vector<char>* text, int* descriptor) {
  if (used_ > 0) {
    uint8_t header[kHeaderBytes];
    CopyOut(header, kHeaderBytes);
    const size_t length = header[1] | static_cast<size_t>(header[2]) << 8;
    text->resize(length + 1);
    CopyOut(reinterpret_cast<uint8_t*>(text->data()), length);
    (*text)[length] = '\n';
    *descriptor = static_cast<ConsoleStream>(header[0]) == ConsoleStream::kOutput ? output_ : error_;
    return true;
  }
  // Reached only with an empty ring, so the count follows the lines that were kept.
  if (lost_ > 0) {
    // Room enough: 20 digits at most, 18 characters of text and the NUL make 39.
    char line[48];
    const int length =
        std::snprintf(line, sizeof line, "%llu trace lines lost\n", static_cast<unsigned long long>(lost_));
    text->assign(line, line + length);
    *descriptor = error_;
    lost_ = 0;
    return true;
  }
  return false;
}

void ConsoleWriter::CopyIn(const uint8_t* bytes, size_t count) {
  // The copy may wrap: with a ring of 10, head_ 7 and used_ 2, three bytes go to 9, 0 and 1.
  const size_t tail = (head_ + used_) % ring_.size();
  const size_t first = std::min(count, ring_.size() - tail);
  std::memcpy(ring_.data() + tail, bytes, first);
  std::memcpy(ring_.data(), bytes + first, count - first);
  used_ += count;
}

void ConsoleWriter::CopyOut(uint8_t* bytes, size_t count) {
  const size_t first = std::min(count, ring_.size() - head_);
  std::memcpy(bytes, ring_.data() + head_, first);
  std::memcpy(bytes + first, ring_.data(), count - first);
  head_ = (head_ + count) % ring_.size();
  used_ -= count;
}

}  // namespace velmora
