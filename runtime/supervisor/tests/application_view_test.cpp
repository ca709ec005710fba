// The operator's view of the application is read without a lock while the
// life cycle publishes it: a reader that meets a write reads again, so it
// sees a name that was published, never half of one and half of another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/runtime_state.h"

namespace velmora {
namespace {

TEST(ApplicationView, AReaderNeverSeesATornName) {
  // 15 characters each; the halves differ, so a read torn between the two
  // words the name is kept in shows as a name that was never published.
  const std::vector<std::string> names = {"AAAAAAAAaaaaaaa", "BBBBBBBBbbbbbbb", "CCCCCCCCccccccc"};
  const std::set<std::string> published(names.begin(), names.end());
  ApplicationView view;
  view.Publish(names[0].c_str(), 0, false);

  constexpr int kReaders = 3;
  constexpr int kReads = 200000;  // each; enough that readers meet many writes
  std::atomic<int> readers_done{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      char name[32];
      for (int i = 0; i < kReads; ++i) {
        view.Name(name, sizeof name);
        if (published.count(name) == 0) torn.fetch_add(1);
      }
      readers_done.fetch_add(1);
    });
  }
  // One writer at a time, as the life cycle is.
  for (size_t i = 0; readers_done.load() < kReaders; ++i) {
    view.Publish(names[i % names.size()].c_str(), static_cast<uint32_t>(i), false);
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// A reader that polls tells a change by the count: a stop and a start
// between two reads leave the same name and state, and a new count.
TEST(ApplicationView, EveryChangeCountsEvenOneThatComesBack) {
  ApplicationView view;
  view.Publish("Demo", 0, false);
  uint32_t seen = view.Changes();
  const auto changed = [&] {
    const uint32_t now = view.Changes();
    const bool moved = now != seen;
    seen = now;
    return moved;
  };
  view.PublishCycle(10, false);
  EXPECT_FALSE(changed()) << "a cycle is no change";
  view.Clear();
  view.Publish("Demo", 0, false);
  EXPECT_TRUE(changed()) << "a stop and a start";
  view.PublishCycle(11, true);
  view.PublishCycle(12, false);
  EXPECT_TRUE(changed()) << "a halt and a resume";
  view.PublishCycle(13, false);
  EXPECT_FALSE(changed());
}

}  // namespace
}  // namespace velmora
