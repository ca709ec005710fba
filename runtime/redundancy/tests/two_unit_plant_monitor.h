#pragma once
// The plant monitor: a thread for each unit that samples, every sampling
// interval, whether the unit answers the redundancy query as active and, if
// it does, its counter, through one workbench connection kept open in the
// unit's namespace. What the samples show the plant is worked out by
// two_unit_plant_view.h.
//
// A passive unit's gateway forwards a memory read to its partner, so a
// counter read is only taken as the unit's own between two answers as
// active: the query before it (the previous sample's) and the one right
// after it. A unit that is not active is asked the query alone, so that the
// sampling costs a passive unit one small request and an active one two.
//
// A unit held up answers as it goes on: the sampler waits for the answer
// (up to the workbench client's time-out), so that the sample shows when
// the unit went on, and no connection is left behind unanswered. A killed
// unit refuses the connection at once; the sampler tries again every
// interval. The threads run niced up as the units do, so that the samples
// keep their pace on a loaded machine.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "two_unit_fixture.h"
#include "two_unit_plant_view.h"

namespace velmora {
namespace {

class PlantMonitor {
 public:
  PlantMonitor(const std::string& ns_a, const std::string& ns_b) {
    samplers_[0] = std::thread([this, ns_a] { Watch(0, ns_a); });
    samplers_[1] = std::thread([this, ns_b] { Watch(1, ns_b); });
  }
  // Ends within the workbench client's time-out, a sampler's longest wait.
  ~PlantMonitor() {
    stop_ = true;
    for (std::thread& t : samplers_) t.join();
  }
  PlantMonitor(const PlantMonitor&) = delete;
  PlantMonitor& operator=(const PlantMonitor&) = delete;

  // Both units' samples so far, in time order.
  std::vector<PlantSample> Samples() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<PlantSample> all;
    std::merge(samples_[0].begin(), samples_[0].end(), samples_[1].begin(), samples_[1].end(), std::back_inserter(all),
               [](const PlantSample& x, const PlantSample& y) { return x.at < y.at; });
    return all;
  }

 private:
  void Record(const PlantSample& sample) {
    std::lock_guard<std::mutex> hold(lock_);
    samples_[sample.unit].push_back(sample);
  }

  // The sampler's thread joins the unit's network namespace (sockets it
  // opens are the namespace's) and is niced up as the units are.
  static bool JoinUnit(const std::string& ns) {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), std::stoi(kUnitNice));
    return joined;
  }

  // The query's answer; nothing when the connection broke or no answer came
  // in time (the connection is then out of step and is made again).
  static std::optional<UnitAnswer> Ask(wbclient::TcpLink& link) {
    static const Bytes query = [] {
      const std::string text = "j8red?";
      Bytes data(text.begin(), text.end());
      data.push_back(0);
      return wbclient::Frame(128, data);
    }();
    const auto reply = link.Request(query);
    if (!reply) return std::nullopt;
    if (reply->kind != 128) return UnitAnswer::kNone;
    const auto* text = reinterpret_cast<const char*>(reply->body.data());
    return AnswerOf(std::string(text, strnlen(text, reply->body.size())));
  }

  // The counter (DINT 1); `broken` when the connection must be made again.
  static std::optional<int32_t> ReadCounter(wbclient::TcpLink& link, bool* broken) {
    const auto reply = link.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0));
    *broken = !reply.has_value();
    if (!reply || reply->status != 0 || reply->data.size() != 12 || reply->data[0] != 0) return std::nullopt;
    return static_cast<int32_t>(Le(Bytes(reply->data.begin() + 8, reply->data.end()), 0, 4));
  }

  void Watch(int unit, const std::string& ns) {
    if (!JoinUnit(ns)) return;  // no samples: the fixture's wait for them fails
    wbclient::TcpLink link;
    bool connected = false;
    UnitAnswer last = UnitAnswer::kNone;
    for (auto next = PlantClock::now(); !stop_; next += kSampleInterval) {
      // A sampler that fell behind (a long answer) takes up its pace from now.
      next = std::max(next, PlantClock::now());
      std::this_thread::sleep_until(next);
      if (!connected) connected = link.Connect(kDefaultWorkbenchPort, kConnectWait);
      if (!connected) {
        Record({unit, PlantClock::now(), UnitAnswer::kNone, std::nullopt});
        last = UnitAnswer::kNone;
        continue;
      }
      std::optional<int32_t> counter;
      PlantTime read_at{};
      bool broken = false;
      if (last == UnitAnswer::kActive) {
        counter = ReadCounter(link, &broken);
        read_at = PlantClock::now();
      }
      const std::optional<UnitAnswer> answer = broken ? std::nullopt : Ask(link);
      if (!answer) {
        link.Close();
        connected = false;
        Record({unit, PlantClock::now(), UnitAnswer::kNone, std::nullopt});
        last = UnitAnswer::kNone;
        continue;
      }
      if (*answer == UnitAnswer::kActive && counter) {
        Record({unit, read_at, UnitAnswer::kActive, counter});
      } else {
        Record({unit, PlantClock::now(), *answer, std::nullopt});
      }
      last = *answer;
    }
  }

  static constexpr Millis kConnectWait{200};

  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;  // guards samples_; no other lock is taken with it
  std::vector<PlantSample> samples_[2];
  std::thread samplers_[2];
};

}  // namespace
}  // namespace velmora
