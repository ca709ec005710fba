// The event port of the running program: the runtime runs as its own process
// in a program directory of the test's, on ports the test chose; a workbench
// downloads, stops, starts and changes the application while an event client
// watches the system events, the trace texts and the public counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/public_variable_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "event_client/event_client.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

using evclient::Item;
using evclient::Link;
using evclient::RequestOptions;

// DINT 1 counts cycles and is public under key 7; version 2 adds DINT 6.
std::vector<uint8_t> PublicCounter(int version = 1) {
  using velmora::tools::VmAssembler;
  velmora::tools::CodeImageBuilder b;
  b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Counter").SetChangeKeys(0x11, 0x22).SetPeriodUs(10000);
  const uint16_t used = version == 1 ? 5 : 6;
  b.SetSizing(velmora::tools::ValueTable::kTime, 1, 0, 0).SetSizing(velmora::tools::ValueTable::k32Bit, 8, used, used);
  b.AddInitial32(2, 1);
  b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  b.SetExtensionLevel(25).SetExtensionSection(
      4, velmora::tools::PublicVariableWriter().Add({2, 1, 7}).Bytes());
  return b.Build();
}

class RuntimeEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under ThreadSanitizer the program's own reports land in its standard
    // error (shown when the test fails) instead of ending the run.
    if (std::getenv("TSAN_OPTIONS") != nullptr) setenv("TSAN_OPTIONS", "halt_on_error=0", 1);
    ASSERT_TRUE(runtime_.Start());
    ASSERT_TRUE(workbench_.Connect(runtime_.workbench_port()));
    ASSERT_TRUE(events_.Connect(runtime_.event_port(), std::chrono::milliseconds(10000)));
  }
  void TearDown() override {
    quit_ = true;
    if (watcher_.joinable()) watcher_.join();
    events_.Close();
    workbench_.Close();
    runtime_.Stop();
    if (HasFailure()) std::cerr << "--- the runtime's standard error:\n" << runtime_.Log() << "---\n";
  }

  // Requests with a time-out that a loaded machine and a sanitized runtime
  // keep to (stop and start wait for the cycle thread).
  std::optional<uint16_t> Status(const wbclient::Bytes& frame) {
    const auto reply = workbench_.Request(frame, std::chrono::milliseconds(15000));
    return reply ? wbclient::StatusOf(*reply) : std::nullopt;
  }
  std::optional<uint16_t> Download(uint8_t block_type, const std::vector<uint8_t>& image) {
    auto status = Status(wbclient::DownloadFrame(2, block_type, "Counter", {}));
    for (size_t at = 0; status == 0 && at < image.size(); at += 300) {
      const size_t n = std::min<size_t>(300, image.size() - at);
      status = Status(wbclient::DownloadFrame(3, block_type, "Counter",
                                              wbclient::Bytes(image.begin() + at, image.begin() + at + n)));
    }
    return status == 0 ? Status(wbclient::DownloadFrame(4, block_type, "Counter", {})) : status;
  }

  // A monitoring tool reads all the time: the client runs on a thread of its
  // own, acknowledging every frame, while the test drives the workbench.
  void StartWatching() {
    watcher_ = std::thread([this] {
      events_.Request(options_);
      while (!quit_) {
        const auto frame = events_.Receive(std::chrono::milliseconds(100));
        if (!frame) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.insert(seen_.end(), frame->items.begin(), frame->items.end());
        }
        changed_.notify_all();
        events_.Request(options_);
      }
    });
  }
  // The items since the last call once `done` holds for them (at most 10 s).
  std::vector<Item> Until(const std::function<bool(const std::vector<Item>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto since = [&] { return std::vector<Item>(seen_.begin() + static_cast<long>(mark_), seen_.end()); };
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(since()); });
    std::vector<Item> items = since();
    mark_ = seen_.size();
    return items;
  }
  static std::function<bool(const std::vector<Item>&)> Has(uint8_t event_class, uint8_t code) {
    return [=](const std::vector<Item>& items) { return evclient::FindItem(items, event_class, code) != nullptr; };
  }
  static std::function<bool(const std::vector<Item>&)> HasTrace(const std::string& text) {
    return [=](const std::vector<Item>& items) { return evclient::HasText(items, 8, 1, text); };
  }
  // Public counter values in order.
  static std::vector<int64_t> Counter(const std::vector<Item>& items) {
    std::vector<int64_t> values;
    for (const Item& item : items) {
      const auto v = evclient::ParseValue(item);
      if (v && item.code == 255 && v->id == 7) values.push_back(v->Signed());
    }
    return values;
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
  Link events_;
  RequestOptions options_{};
  std::thread watcher_;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> seen_;  // guarded by mutex_
  size_t mark_ = 0;
};

TEST_F(RuntimeEventsTest, StartsStopsChangesTracesAndPublicValuesReachTheClient) {
  // The hello frame first, before any request.
  const auto hello = events_.Receive();
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->items.size(), 1u);
  EXPECT_EQ(hello->items[0].event_class, 8);
  EXPECT_EQ(hello->items[0].code, 0);
  EXPECT_EQ(hello->items[0].data, (evclient::Bytes{9, 4, 1}));

  StartWatching();
  // A hello again after 2000 ms shows that the server took the request and
  // its mask before anything happens.
  Until(Has(8, 0));
  // The download's end starts the application: started, produced, then the
  // counter as public values.
  ASSERT_EQ(Download(1, PublicCounter()), 0);
  auto items = Until([](const std::vector<Item>& items) { return Counter(items).size() >= 3; });
  const Item* started = evclient::FindItem(items, 1, 5);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->Text(), "Counter");
  const Item* produced = evclient::FindItem(items, 1, 8);
  ASSERT_NE(produced, nullptr);
  EXPECT_LT(produced - items.data(), std::find_if(items.begin(), items.end(), [](const Item& i) {
              return i.event_class == 4;
            }) - items.begin());
  const auto counter = Counter(items);
  EXPECT_TRUE(std::is_sorted(counter.begin(), counter.end()));
  EXPECT_GT(counter.back(), 0);

  // Stop: stopped with the code's name, then production ended; the trace too.
  ASSERT_EQ(Status(wbclient::StartFrame(5, false, false, "Counter")), 0);
  items = Until(HasTrace("Application stopped\n\n"));
  const Item* stopped = evclient::FindItem(items, 1, 6);
  const Item* ended = evclient::FindItem(items, 1, 9);
  ASSERT_NE(stopped, nullptr);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(stopped->Text(), "Counter");
  EXPECT_LT(stopped, ended);

  // Cold start, then an online change.
  ASSERT_EQ(Status(wbclient::StartFrame(6, false, false, "Again")), 0);
  items = Until([](const std::vector<Item>& items) { return !Counter(items).empty(); });
  ASSERT_NE(evclient::FindItem(items, 1, 5), nullptr);
  EXPECT_EQ(evclient::FindItem(items, 1, 5)->Text(), "Again");
  ASSERT_EQ(Download(3, PublicCounter(2)), 0);
  ASSERT_EQ(Status(wbclient::StartFrame(8, false, false, "Changed")), 0);
  items = Until(Has(1, 7));
  ASSERT_NE(evclient::FindItem(items, 1, 7), nullptr);
  EXPECT_EQ(evclient::FindItem(items, 1, 7)->Text(), "Changed");

  // A damaged download is traced when the runtime tries to start it.
  ASSERT_EQ(Status(wbclient::StartFrame(5, false, false, "Counter")), 0);
  std::vector<uint8_t> damaged = PublicCounter();
  damaged[damaged.size() - 1] ^= 0xFF;
  EXPECT_NE(Download(1, damaged), 0);
  EXPECT_TRUE(evclient::HasText(Until(HasTrace("Invalid code (bad CRC)")), 8, 1, "Invalid code (bad CRC)"));

  // Standard error keeps its copy of every trace text. The console's writer
  // writes it after the event client may have had it: waited for, bounded.
  const auto logged = [&](const char* text) {
    return velmora::testing_support::WaitFor([&] { return runtime_.Log().find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("Application stopped")) << runtime_.Log();
  EXPECT_TRUE(logged("Invalid code (bad CRC)")) << runtime_.Log();
}

}  // namespace
