#pragma once
// Test support: for tests of what a library file holds rather than of when it
// was written, a clock of OpenLibrary's waits under which every file was
// changed an hour ago, so that a file the test has just written is loaded at
// once. Set for the holder's lifetime; children made by fork keep it.
#include <gtest/gtest.h>

#include <ctime>

#include "foundation/library_settle.h"

namespace velmora {

class SettledFiles {
 public:
  SettledFiles() { SetLibrarySettleClock(&clock_); }
  ~SettledFiles() { SetLibrarySettleClock(nullptr); }
  SettledFiles(const SettledFiles&) = delete;
  SettledFiles& operator=(const SettledFiles&) = delete;

 private:
  class HourAhead final : public LibrarySettleClock {
   public:
    int64_t NowNs() override {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      return (static_cast<int64_t>(now.tv_sec) + 3600) * 1'000'000'000 + now.tv_nsec;
    }
    void SleepNs(int64_t) override { ADD_FAILURE() << "a file changed an hour ago is waited for"; }
  };
  HourAhead clock_;
};

}  // namespace velmora
