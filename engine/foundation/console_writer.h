#pragma once
// The program's console written by one thread of its own. Whoever prints a
// line copies it into a bounded queue and goes on; only the writer thread
// ever waits on standard output or standard error, which a paused terminal
// (Ctrl-S) or a pipe nobody reads can hold for good. A line that finds the
// queue full is dropped and counted; once the queue has drained, the writer
// says how many were lost.
//
// Threading: Post and Drain from any thread. The queue's memory is taken
// when the object is made; nothing is allocated per line.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/annotated_mutex.h"

namespace velmora {

enum class ConsoleStream : uint8_t { kOutput, kError };

// The longest line kept whole, without its line end; a longer one is cut.
constexpr size_t kConsoleLineMax = 4095;

class ConsoleWriter {
 public:
  // `output`, `error`: the descriptors the two streams are written to;
  // `capacity`: how many bytes of queued lines (each with a few bytes of its
  // own) the queue holds.
  ConsoleWriter(int output, int error, size_t capacity);
  // Writes what is queued, then ends the thread: the descriptors must take
  // it (a test ends the writer only once its pipe is read or closed).
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Starts the writer thread with every signal blocked, so that it never
  // takes one meant for the program's own signal thread. False when no
  // thread could be started; lines then only queue up.
  bool Start();

  // Queues `line` (without its line end) for `stream`, or drops and counts
  // it when the queue has no room. Never waits on a descriptor.
  void Post(ConsoleStream stream, std::string_view line);

  // True once the queue is empty, the writer idle and the count of lost
  // lines written; false when `bound` passed first (a console that does not
  // drain) or no writer runs.
  bool Drain(std::chrono::milliseconds bound);

 private:
  static constexpr size_t kHeaderBytes = 3;  // stream, then the length, low byte first

  void Run();
  // The next thing to write, taken out of the queue: a line with its "\n",
  // or the lost-lines line. False when there is nothing (left) to write.
  bool TakeLocked(std::vector<char>* text, int* descriptor) TSA_REQUIRES(mutex_);
  void CopyIn(const uint8_t* bytes, size_t count) TSA_REQUIRES(mutex_);
  void CopyOut(uint8_t* bytes, size_t count) TSA_REQUIRES(mutex_);
  bool IdleLocked() const TSA_REQUIRES(mutex_) { return used_ == 0 && lost_ == 0 && !writing_; }

  const int output_;
  const int error_;
  // Held only to copy a line in or out, never while writing; no other lock
  // is taken under it.
  Mutex mutex_;
  std::condition_variable posted_;   // a line queued, or the end asked
  std::condition_variable written_;  // the writer went idle
  std::vector<uint8_t> ring_ TSA_GUARDED_BY(mutex_);
  size_t head_ TSA_GUARDED_BY(mutex_) = 0;  // where the oldest entry starts
  size_t used_ TSA_GUARDED_BY(mutex_) = 0;
  uint64_t lost_ TSA_GUARDED_BY(mutex_) = 0;
  bool writing_ TSA_GUARDED_BY(mutex_) = false;
  bool ending_ TSA_GUARDED_BY(mutex_) = false;
  bool running_ TSA_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started once by Start, joined by the destructor
};

}  // namespace velmora
