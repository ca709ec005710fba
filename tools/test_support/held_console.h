#pragma once
// Test support: a console that does not drain, as a program meets one in
// use: a pipe filled to the brim that nobody reads, a terminal paused with
// Ctrl-S, a pipe whose reader has gone (`... 2>&1 | head -2`). The program
// writes to descriptor(); Release() lets the console drain and returns what
// the program managed to write.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "bounded_wait.h"

namespace velmora::testing_support {

enum class ConsoleHold { kFullPipe, kPausedTerminal, kReaderGone };

inline const char* ConsoleHoldName(ConsoleHold hold) {
  switch (hold) {
    case ConsoleHold::kFullPipe:
      return "FullPipe";
    case ConsoleHold::kPausedTerminal:
      return "PausedTerminal";
    case ConsoleHold::kReaderGone:
      return "ReaderGone";
  }
  return "?";
}

inline void PrintTo(ConsoleHold hold, std::ostream* out) { *out << ConsoleHoldName(hold); }

class HeldConsole {
 public:
  explicit HeldConsole(ConsoleHold hold) : hold_(hold) {
    switch (hold) {
      case ConsoleHold::kFullPipe:
        MakePipe();
        Fill();
        break;
      case ConsoleHold::kPausedTerminal:
        MakeTerminal();
        Pause();
        break;
      case ConsoleHold::kReaderGone:
        MakePipe();
        close(reader_);
        reader_ = -1;
        ok_ = writer_ >= 0;
        break;
    }
  }
  ~HeldConsole() {
    if (reader_ >= 0) close(reader_);
    if (writer_ >= 0) close(writer_);
  }
  HeldConsole(const HeldConsole&) = delete;
  HeldConsole& operator=(const HeldConsole&) = delete;

  // False when the console could not be made or held (the test then fails).
  bool ok() const { return ok_; }
  // The program's end: the pipe's writing end, or the terminal.
  int descriptor() const { return writer_; }

  // Lets the console drain (reads the pipe, resumes the terminal with
  // Ctrl-Q) and returns what arrives until `quiet` passes without a byte, or
  // its end once every writer has closed it; carriage returns and what the
  // test itself put in are left out. Empty for a reader that has gone.
  std::string Release(std::chrono::milliseconds quiet = std::chrono::milliseconds(1000)) {
    if (reader_ < 0) return "";
    if (hold_ == ConsoleHold::kPausedTerminal) {
      const char resume = 0x11;
      if (write(reader_, &resume, 1) != 1) return "";
    }
    close(writer_);  // the program's copies alone keep it open now
    writer_ = -1;
    std::string text;
    char buffer[4096];
    for (pollfd wait{reader_, POLLIN, 0}; poll(&wait, 1, static_cast<int>(quiet.count())) > 0;) {
      const ssize_t n = read(reader_, buffer, sizeof buffer);
      if (n <= 0) break;  // the pipe's end, or EIO once no one holds the terminal
      text.append(buffer, static_cast<size_t>(n));
    }
    std::string shown;
    for (size_t i = hold_ == ConsoleHold::kFullPipe ? filled_ : 0; i < text.size(); ++i) {
      if (text[i] != '\r') shown += text[i];
    }
    return shown;
  }

 private:
  void MakePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    reader_ = ends[0];
    writer_ = ends[1];
  }

  // Filled while the writing end does not block; the program gets it
  // blocking again, as a pipe nobody reads is.
  void Fill() {
    if (writer_ < 0 || fcntl(writer_, F_SETFL, O_NONBLOCK) != 0) return;
    const std::string chunk(4096, 'x');
    for (size_t size = chunk.size(); size > 0; size /= 2) {
      while (write(writer_, chunk.data(), size) == static_cast<ssize_t>(size)) filled_ += size;
    }
    ok_ = errno == EAGAIN && fcntl(writer_, F_SETFL, 0) == 0;
  }

  void MakeTerminal() {
    reader_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (reader_ < 0 || grantpt(reader_) != 0 || unlockpt(reader_) != 0) return;
    const char* name = ptsname(reader_);
    if (name == nullptr) return;
    name_ = name;
    writer_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }

  // Ctrl-S as a user types it: the terminal's line discipline (IXON, on
  // for a new terminal) stops its output. Held once a write that must not
  // wait finds no room: its "\n" is the one byte the test may leave behind.
  void Pause() {
    const char stop = 0x13;
    if (writer_ < 0 || write(reader_, &stop, 1) != 1) return;
    const int probe = open(name_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return;
    ok_ = WaitFor([&] { return write(probe, "\n", 1) < 0 && errno == EAGAIN; }, std::chrono::seconds(10),
                  std::chrono::milliseconds(10));
    close(probe);
  }

  ConsoleHold hold_;
  bool ok_ = false;
  int reader_ = -1;  // the pipe's reading end or the terminal's master
  int writer_ = -1;
  std::string name_;   // the terminal's
  size_t filled_ = 0;  // bytes the test put in a full pipe
};

}  // namespace velmora::testing_support
