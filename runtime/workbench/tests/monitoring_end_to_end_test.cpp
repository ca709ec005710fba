// A monitoring workbench against the running program: the runtime runs as its
// own process on ports the test chose, a workbench downloads the monitoring
// application, checks the connection, queries, subscribes, queues words and
// reads memory, and an event client receives the subscribed value.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "event_client/event_client.h"
#include "codeimage/monitor_sample_image.h"
#include "workbench_client/monitoring.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

using namespace std::chrono_literals;
using wbclient::Bytes;
using wbclient::InfoAnswer;
using wbclient::InfoItem;
namespace monitor = velmora::tools::monitor;

class MonitoringEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TSAN_OPTIONS") != nullptr) setenv("TSAN_OPTIONS", "halt_on_error=0", 1);
    ASSERT_TRUE(runtime_.Start());
    ASSERT_TRUE(workbench_.Connect(runtime_.workbench_port()));
    ASSERT_TRUE(events_.Connect(runtime_.event_port(), 10s));
  }
  void TearDown() override {
    events_.Close();
    workbench_.Close();
    runtime_.Stop();
    if (HasFailure()) std::cerr << "--- the runtime's standard error:\n" << runtime_.Log() << "---\n";
  }

  // Time-outs that a loaded machine and a sanitized runtime keep to.
  std::optional<wbclient::ExtendedReply> Extended(const Bytes& frame) {
    const auto reply = workbench_.Request(frame, 15s);
    return reply ? wbclient::ExtendedReplyOf(*reply) : std::nullopt;
  }
  std::optional<uint16_t> Status(const Bytes& frame) {
    const auto reply = workbench_.Request(frame, 15s);
    return reply ? wbclient::StatusOf(*reply) : std::nullopt;
  }
  std::optional<uint16_t> Download(const Bytes& image) {
    auto status = Status(wbclient::DownloadFrame(2, 1, "Monitor", {}));
    for (size_t at = 0; status == 0 && at < image.size(); at += 800) {
      const size_t n = std::min<size_t>(800, image.size() - at);
      status = Status(wbclient::DownloadFrame(3, 1, "Monitor", Bytes(image.begin() + at, image.begin() + at + n)));
    }
    return status == 0 ? Status(wbclient::DownloadFrame(4, 1, "Monitor", {})) : status;
  }
  std::optional<std::vector<InfoAnswer>> Query(const std::vector<InfoItem>& items) {
    const auto reply = Extended(wbclient::InfoQueryFrame(2, items));
    if (!reply || reply->status != 0) return std::nullopt;
    return wbclient::ParseInfoAnswers(reply->data);
  }
  Bytes One(InfoItem item) {
    const auto answers = Query({item});
    return answers && answers->size() == 1 ? answers->front().data : Bytes{};
  }
  // Polls a query until `done` holds (at most 15 s).
  bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  uint32_t Counter() {
    const Bytes b = One({11, monitor::kCounter});
    return b.size() == 5 ? wbclient::GetU32(b.data() + 1) : 0;
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
  evclient::Link events_;
};

TEST_F(MonitoringEndToEnd, QueriesSubscribesQueuesAndReadsTheRunningApplication) {
  // The event port the runtime was started on, not the usual 9000.
  const uint16_t events = runtime_.event_port();
  const Bytes port{static_cast<uint8_t>(events >> 8), static_cast<uint8_t>(events), 0, 0, 0, 0};
  const auto before = Extended(wbclient::ConnectionCheckFrame(1, std::nullopt));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 0);
  EXPECT_EQ(before->data, port) << "no application: any key";

  ASSERT_EQ(Download(monitor::MonitorApp().Build()), 0);
  const auto wrong = Extended(wbclient::ConnectionCheckFrame(2, monitor::kKey + 1));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->id, 2);
  EXPECT_EQ(wrong->status, 255);
  const auto right = Extended(wbclient::ConnectionCheckFrame(3, monitor::kKey));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 0);
  EXPECT_EQ(right->data, port);
  ASSERT_TRUE(Until([&] { return Counter() >= 20; })) << "the application runs";

  // One query of everything a monitoring view shows.
  const auto answers = Query({{1, 0},
                              {2, 0},
                              {7, 0},
                              {7, 1},
                              {9, monitor::kByte},
                              {11, monitor::kDword},
                              {14, monitor::kText},
                              {16, 0},
                              {0, 5},
                              {33, monitor::kStep},
                              {26, 0}});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 11u);
  const auto& a = *answers;
  EXPECT_EQ(a[0].data, (Bytes{7, 'M', 'o', 'n', 'i', 't', 'o', 'r', 0}));
  EXPECT_NE(wbclient::GetU16(a[1].data.data()) & 0x0001, 0) << "running";
  EXPECT_EQ(wbclient::GetU32(a[3].data.data()), 10000u) << "the cycle period";
  EXPECT_EQ(a[4].data, (Bytes{0, monitor::kByteValue}));
  EXPECT_EQ(a[5].data, (Bytes{0, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(a[6].data, (Bytes{0, 5, 'h', 'e', 'l', 'l', 'o', 0}));
  // A loaded machine may make a cycle miss its 10 ms slot, which the runtime
  // rightly reports as an overrun (error 30); any other error is a fault.
  const Bytes overrun{0, 30, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(a[7].data == Bytes(8, 0) || a[7].data == overrun) << "no engine error but an overrun";
  ASSERT_EQ(a[9].data.size(), 6u);
  EXPECT_EQ(a[9].data[0], 1) << "the step is active";
  EXPECT_GT(wbclient::GetU32(a[9].data.data() + 2), 0u) << "its active time runs";
  const auto settings = wbclient::ParseRecorderSettings(a[10].data);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->flags, 0x0503) << "configured, started at once, recording";
  EXPECT_EQ(settings->signals, (std::vector<uint16_t>{1, 2, 3, 0, 0, 0, 0, 0}));

  // The block-name walk (started by the query above) ends, stays ended and restarts.
  const Bytes first = a[8].data;
  int names = first == Bytes{0} ? 0 : 1;
  while (names > 0 && names < 400 && One({0, 6}) != Bytes{0}) ++names;
  EXPECT_LT(names, 400);
  EXPECT_EQ(One({0, 6}), Bytes{0});
  EXPECT_EQ(One({0, 5}), first);

  // The recorder's samples: A toggles every cycle, B stays FALSE, C TRUE.
  Bytes samples_answer;
  ASSERT_TRUE(Until([&] {
    samples_answer = One({27, 0});
    const auto s = wbclient::ParseRecorderSamples(samples_answer);
    return s && s->fill >= 10;
  }));
  const auto samples = wbclient::ParseRecorderSamples(samples_answer);
  EXPECT_NE(samples->date, 0u) << "stamped by the export while recording";
  for (uint16_t i = 0; i + 1 < samples->fill; ++i) {
    EXPECT_EQ(samples->samples[i] & 0x06, 0x04) << i;
    EXPECT_NE(samples->samples[i] & 1, samples->samples[i + 1] & 1) << i;
  }

  // Type 4: the counter for event client 1 (the first event connection),
  // which asks for values and then receives its value.
  const auto values = evclient::RequestOptions().Mask(evclient::kMaskValues);
  ASSERT_TRUE(events_.Request(values));
  wbclient::VariableItem counter;
  counter.type = 2;
  counter.index = monitor::kCounter;
  counter.client = 1;
  const auto subscribed = Extended(wbclient::SubscribeFrame(4, {counter}));
  ASSERT_TRUE(subscribed);
  const auto results = wbclient::ParseSubscribeAnswers(subscribed->data);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().result, 0);
  std::vector<evclient::Item> items;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (evclient::FindItem(items, 4, 2) == nullptr && std::chrono::steady_clock::now() < deadline) {
    const auto frame = events_.Receive(1s);
    if (!frame) continue;
    items.insert(items.end(), frame->items.begin(), frame->items.end());
    ASSERT_TRUE(events_.Request(values));
  }
  const evclient::Item* value = evclient::FindItem(items, 4, 2);
  ASSERT_NE(value, nullptr) << "the subscribed value arrives on the event port";
  const auto parsed = evclient::ParseValue(*value);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->index, monitor::kCounter);
  EXPECT_GT(parsed->Signed(), 0);
  // Type 5 takes it out: a new subscription is then accepted, not refused as a repeat.
  const auto removed = Extended(wbclient::UnsubscribeFrame(5, {counter}));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 0);
  EXPECT_TRUE(removed->data.empty());
  const auto again = wbclient::ParseSubscribeAnswers(Extended(wbclient::SubscribeFrame(6, {counter}))->data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().result, 0);

  // Type 3: words that set a variable and lock another in the next cycle.
  const auto queued = Extended(wbclient::QueueWordsFrame(7, {267, monitor::kQueuedWord, 0x7777, 273, monitor::kDword}));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 0);
  EXPECT_TRUE(Until([&] { return One({10, monitor::kQueuedWord}) == Bytes{0, 0x77, 0x77}; }));
  EXPECT_EQ(One({11, monitor::kDword}), (Bytes{1, 0x89, 0xAB, 0xCD, 0xEF})) << "locked by the queued words";

  // Type 9: a member of the structure variable, and the stamp to read it with.
  const auto path = Extended(wbclient::DescribePathFrame(8, "Rec.Speed"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->status, 0);
  const auto member = wbclient::ParsePathDescription(path->data);
  ASSERT_TRUE(member) << "12 bytes";
  EXPECT_EQ(member->type, 2);
  EXPECT_EQ(member->raw_offset, monitor::kRec);
  EXPECT_EQ(member->stamp, monitor::kStamp);

  // A memory read with a stale stamp.
  const auto stale = Extended(wbclient::MemoryReadFrame(8, 8, 0, 4, monitor::kStamp + 1));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 0);
  EXPECT_EQ(stale->data, Bytes{70});
  const auto fresh = Extended(wbclient::MemoryReadFrame(8, 8, 4 * monitor::kDword, 4, monitor::kStamp));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->data.size(), 12u);
}

}  // namespace
