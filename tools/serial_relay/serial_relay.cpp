// Test support: a serial cable between two units that the test can cut.
//
//   serial_relay PORT_A PORT_B
//
// Opens two pseudo-terminals and links their far ends at PORT_A and PORT_B
// (the paths the units open as their serial port); every byte one unit
// writes goes to the other. Cut, the relay drops every byte it takes off
// either end, as a cut cable loses what is sent over it (a held cable, by
// contrast, is the relay stopped with SIGSTOP: the bytes wait in the
// terminals and arrive once it goes on). Bytes the far end cannot take at
// once are dropped too, as a receiver that does not read loses them.
//
// Driven by signals: SIGUSR1 cuts, SIGUSR2 restores, SIGTERM, SIGINT or
// SIGHUP end it and remove the links. It writes "ready" to standard output
// once both links exist, and "cut" or "restored" once the state asked for
// holds, so that the test knows from when on it holds.
//
// The relay keeps each terminal's far end open itself: a unit that closes
// its port (or is killed) leaves the terminal in place, so that the line
// stays and nothing hangs up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One end of the cable: the terminal's near side, which the relay reads and
// writes, and its far side, held open, whose name the link gives the unit.
struct CableEnd {
  int near_side = -1;
  int far_side = -1;
  std::string link;
};

bool Say(const char* line) {
  const std::string text = std::string(line) + "\n";
  return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Fail(const char* what, const std::string& where) {
  std::fprintf(stderr, "serial_relay: %s %s: %s\n", what, where.c_str(), std::strerror(errno));
  return false;
}

// A new terminal whose far side is linked at `link`. The link is made, never
// put in place of a file that is there: a path already taken is refused.
bool OpenEnd(const char* link, CableEnd* end) {
  end->near_side = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (end->near_side < 0) return Fail("cannot open a terminal for", link);
  char name[128];
  if (grantpt(end->near_side) != 0 || unlockpt(end->near_side) != 0 ||
      ptsname_r(end->near_side, name, sizeof name) != 0) {
    return Fail("cannot unlock the terminal for", link);
  }
  end->far_side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (end->far_side < 0) return Fail("cannot open", name);
  // Raw until the unit sets its own line: no echo, no line editing, no
  // translation of the frames' bytes.
  termios line{};
  if (tcgetattr(end->far_side, &line) == 0) {
    cfmakeraw(&line);
    tcsetattr(end->far_side, TCSANOW, &line);
  }
  if (symlink(name, link) != 0) return Fail("cannot link", link);
  end->link = link;
  return true;
}

void CloseEnd(CableEnd* end) {
  if (!end->link.empty()) unlink(end->link.c_str());
  if (end->far_side >= 0) close(end->far_side);
  if (end->near_side >= 0) close(end->near_side);
}

// What `from` has brought goes to `to`, unless the cable is cut. One read
// per call, so that neither direction can starve the other or the signals.
void Forward(const CableEnd& from, const CableEnd& to, bool cut) {
  unsigned char bytes[4096];
  const ssize_t n = read(from.near_side, bytes, sizeof bytes);
  if (n > 0 && !cut) {
    // Whatever does not fit is lost, as on a line whose receiver is full.
    (void)!write(to.near_side, bytes, static_cast<size_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    // The terminal reports an error (it has no reader on its far side for a
    // moment): wait a little rather than spin on it.
    usleep(1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: serial_relay PORT_A PORT_B\n");
    return 2;
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (const int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) {
    Fail("cannot watch", "its signals");
    return 1;
  }

  CableEnd ends[2];
  if (!OpenEnd(argv[1], &ends[0]) || !OpenEnd(argv[2], &ends[1]) || !Say("ready")) {
    CloseEnd(&ends[0]);
    CloseEnd(&ends[1]);
    return 1;
  }

  bool cut = false;
  for (bool running = true; running;) {
    pollfd watched[3] = {{signals, POLLIN, 0}, {ends[0].near_side, POLLIN, 0}, {ends[1].near_side, POLLIN, 0}};
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
          cut = true;
          Say("cut");
        } else if (info.ssi_signo == SIGUSR2) {
          cut = false;
          Say("restored");
        } else {
          running = false;
        }
      }
    }
    if (watched[1].revents != 0) Forward(ends[0], ends[1], cut);
    if (watched[2].revents != 0) Forward(ends[1], ends[0], cut);
  }
  CloseEnd(&ends[0]);
  CloseEnd(&ends[1]);
  return 0;
}
