#pragma once
// An X server for the tests of a dialog: Xvfb on a display number it picks
// itself, so that suites running side by side never share one. Tests that
// find no Xvfb skip.
#include <sys/types.h>

#include <string>

namespace velmora::test {

class XvfbSession {
 public:
  // Starts Xvfb and points DISPLAY at it; false when none can be started.
  bool Start();
  // Ends the server now, as a crash or a closed session would.
  void Stop();
  ~XvfbSession() { Stop(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The session of this test executable, started on first use; null without one.
XvfbSession* SharedXvfb();

}  // namespace velmora::test
