#pragma once
// Two real units on both LANs and the serial cable, watched by the plant
// monitor, and the bounds the plant is held to. Shared by the two-unit
// tests that judge a fault by what the plant sees.
#include <cstdio>

#include "two_unit_fixture.h"
#include "two_unit_plant_monitor.h"

namespace velmora {
namespace {

// The plant's bounds. A measured time may lie off by the monitor's sampling
// interval (an advance is only known to lie between two samples), which
// each check allows on top of its bound, and no more.
constexpr Millis kTakeOverBound{1000};       // a dead active unit's partner runs
constexpr Millis kSwitchStopBound{1200};     // a planned switch stops the plant
constexpr Millis kCycleSendWait{500};        // the cycle end's wait for the data exchange
constexpr Millis kCutHoldBound = kCycleSendWait + kCyclePeriod;  // a cut LAN holds the cycle
constexpr Millis kStandbyAgainBound{15000};  // a standby follows again after a switch

class TwoUnitPlantTest : public TwoLanUnitTest {
 protected:
  static constexpr int kA = 0, kB = 1;

  void TearDown() override {
    monitor_.reset();
    TwoLanUnitTest::TearDown();
  }

  const std::string& Ns(int unit) const { return unit == kA ? ns_a_ : ns_b_; }
  const char* Label(int unit) const { return unit == kA ? "A" : "B"; }
  std::unique_ptr<wbclient::ChildProcess>& Unit(int unit) { return unit == kA ? unit_a_ : unit_b_; }

  // A active, B following it on both LANs with a copy that has taken A's
  // data; the monitor watching both from then on, and seeing A run.
  void PairFollowing() {
    ASSERT_NO_FATAL_FAILURE(StartBFollowingA());
    ASSERT_TRUE(WaitFor([&] { return Logged("a", "S> Complete app data sent to slave - system is ready"); })) << Logs();
    monitor_ = std::make_unique<PlantMonitor>(ns_a_, ns_b_);
    const PlantTime from = PlantClock::now();
    ASSERT_TRUE(WaitFor([&] { return AdvancedWithin(Samples(), kA, from, PlantClock::now()); }, 20s))
        << "the monitor sees A run\n"
        << Logs();
    ASSERT_NO_FATAL_FAILURE(WaitFollowed(kA, "at the start"));
  }

  // `active` is the one active unit, and the other follows it holding a copy.
  bool Follows(int active) {
    return Query(Ns(active), "j8red?") == "j8red=S;c=R;" && Query(Ns(1 - active), "j8red?") == "j8red=C;";
  }
  // Follows, on both LANs, and for a second more: the copy has taken data.
  void WaitFollowed(int active, const std::string& when) {
    ASSERT_TRUE(WaitFor([&] {
      const auto s = ReadStatus(Ns(active));
      return Follows(active) && s.has_value() && s->partner_running == 1 && s->lan1_up == 1 && s->lan2_up == 1;
    })) << when << ": " << Label(1 - active) << " does not follow " << Label(active) << " on both LANs\n"
        << Logs();
    std::this_thread::sleep_for(1s);
  }

  // The configured addresses on both LANs to `unit`, the ones after them to
  // the other, as the units' address management does once `unit` alone is
  // active.
  void AddressesTo(int unit) {
    if (owner_ == unit) return;
    if (unit == kB) {
      ASSERT_TRUE(MoveConfiguredAddressTo(ns_b_, vb_, ns_a_, va_) && MoveLan2AddressTo(ns_b_, wb_, ns_a_, wa_));
    } else {
      ASSERT_TRUE(MoveConfiguredAddressTo(ns_a_, va_, ns_b_, vb_) && MoveLan2AddressTo(ns_a_, wa_, ns_b_, wb_));
    }
    owner_ = unit;
  }

  // Waits, bounded, until `unit` has advanced since `after`.
  void WaitAdvanced(int unit, PlantTime after, const std::string& what) {
    ASSERT_TRUE(WaitFor([&] { return NextAdvance(Samples(), unit, after).has_value(); }, 30s))
        << what << ": " << Label(unit) << " never ran\n"
        << Logs();
  }

  std::vector<PlantSample> Samples() const { return monitor_->Samples(); }
  PlantView View(PlantTime from, PlantTime to) const { return ViewOf(Samples(), from, to); }

  // The figures of each case in the test's output, for the record.
  static void Report(const std::string& what, const PlantView& view, std::optional<Millis> took = std::nullopt) {
    const std::string after = took ? ", next advance after " + std::to_string(took->count()) + " ms" : "";
    std::printf("[plant] %s: %s%s\n", what.c_str(), view.Text().c_str(), after.c_str());
    std::fflush(stdout);
  }

  std::unique_ptr<PlantMonitor> monitor_;
  int owner_ = kA;
};

}  // namespace
}  // namespace velmora
