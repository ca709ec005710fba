/*
 * Runs the simulator from one poll loop over the serial line and standard input. Bytes from the
 * line gather until a CR and go to Simulator::Handle, whose outputs join a queue in due order; the
 * front of that queue sets the poll timeout. Standard input is cut at newlines and each JSON
 * object goes to Simulator::Control, whose answer is printed at once.
 */
#include "line_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>

namespace velmora::modsim {
namespace {

using Clock = std::chrono::steady_clock;

// A request longer than this without CR is dropped, as a module's input
// buffer would overflow.
constexpr size_t kMaxRequest = 256;

struct Pending {
  Clock::time_point due;
  std::string bytes;
};

// Goes on after a short write from the bytes already sent. The line is non-blocking, so a full
// buffer gives EAGAIN, and poll waits up to a second for room before the next try.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

void Answer(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

}  // namespace

int ServeLine(const std::string& line_path, Simulator& simulator) {
  const int line = open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (line < 0) {
    std::cerr << "modsim: cannot open " << line_path << '\n';
    return 1;
  }
  termios settings{};
  if (tcgetattr(line, &settings) == 0) {
    // Raw mode stops the terminal from echoing and from turning CR into newline, which would hide
    // the end of each request from the loop below.
    cfmakeraw(&settings);
    tcsetattr(line, TCSANOW, &settings);
  }
  Answer("{\"ready\":true}");

  std::string request;
  std::string control;
  std::deque<Pending> pending;  // in due order
  bool input_open = true;
  while (input_open && !simulator.quit()) {
    int timeout = -1;
    if (!pending.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now());
      // The cast drops the fraction: with 2.7 ms left it gives 2, and the added 1 makes poll wait
      // 3 ms instead of waking early and spinning.
      timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
    }
    pollfd fds[2] = {{line, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;

    while (!pending.empty() && pending.front().due <= Clock::now()) {
      WriteAll(line, pending.front().bytes);
      pending.pop_front();
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char bytes[256];
      const ssize_t n = read(line, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] != '\r') {
          if (request.size() < kMaxRequest) request += bytes[i];
          continue;
        }
        // Starting from the last queued output keeps the queue in due order. With pieces delayed
        // by 0 and 50 ms, a reply to the next request follows both.
        Clock::time_point at = pending.empty() ? Clock::now() : pending.back().due;
        for (const Output& output : simulator.Handle(request)) {
          at += std::chrono::milliseconds(output.delay_ms);
          pending.push_back({at, output.bytes});
        }
        request.clear();
      }
    }
    // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and ends the loop.
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char bytes[4096];
      const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
      if (n <= 0) {
        input_open = false;
      } else {
        control.append(bytes, static_cast<size_t>(n));
      }
      for (size_t end; (end = control.find('\n')) != std::string::npos;) {
        const std::string text = control.substr(0, end);
        control.erase(0, end + 1);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        vada::JsonObject command;
        Answer(vada::JsonParseObjectText(text, command) ? simulator.Control(command)
                                                        : "{\"ok\":false,\"error\":\"not a JSON object\"}");
      }
    }
  }
  // Replies still due go out before the line closes.
  for (const Pending& p : pending) WriteAll(line, p.bytes);
  close(line);
  return 0;
}

}  // namespace velmora::modsim
