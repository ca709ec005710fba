// The role feed: what the passes tell the role machine waits in a bounded
// queue; when the role thread has not taken it for long, the oldest look,
// message heard or status goes first, and nothing that changes a decision
// is ever dropped.
#include <gtest/gtest.h>

#include <vector>

#include "redundancy/role_feed.h"

namespace velmora {
namespace {

// What changes the machine's decisions: never dropped.
constexpr Seen kKept[] = {Seen::kPaused,          Seen::kCopyReleased, Seen::kCopyPrepared, Seen::kCopyFilled,
                          Seen::kPartnerTookData, Seen::kLanConnected, Seen::kLanClosed};

Observation Look(uint32_t at) { return Observation{Seen::kLanLooked, at, 1}; }

size_t CountOf(const std::vector<Observation>& all, Seen what) {
  size_t n = 0;
  for (const Observation& o : all) n += o.what == what;
  return n;
}

TEST(RoleFeed, KeepsWhatChangesADecisionWhateverCameBefore) {
  RoleFeed feed;
  for (uint32_t i = 0; i < 10000; ++i) feed.Post(Look(i));
  for (Seen what : kKept) feed.Post(Observation{what, 20000});
  for (uint32_t i = 0; i < 10000; ++i) feed.Post(Look(30000 + i));
  std::vector<Observation> all;
  feed.TakeAll(&all);
  EXPECT_LE(all.size(), RoleFeed::kRoom) << "bounded";
  for (Seen what : kKept) EXPECT_EQ(CountOf(all, what), 1u) << static_cast<int>(what);
}

TEST(RoleFeed, DropsLooksOldestFirstAndKeepsTheOrder) {
  RoleFeed feed;
  const uint32_t posted = 10000;
  for (uint32_t i = 0; i < posted; ++i) {
    feed.Post(i == 5000 ? Observation{Seen::kPaused, i, 0, 0, 0, 0, 1} : Look(i));
  }
  std::vector<Observation> all;
  feed.TakeAll(&all);
  ASSERT_EQ(all.size(), RoleFeed::kRoom);
  // The newest looks are kept, in their order, with the pause where it came.
  std::vector<uint32_t> expected;
  for (uint32_t i = posted - RoleFeed::kRoom + 1; i < posted; ++i) expected.push_back(i);
  std::vector<uint32_t> looks;
  size_t pause_at = all.size();
  for (size_t k = 0; k < all.size(); ++k) {
    if (all[k].what == Seen::kLanLooked) looks.push_back(all[k].at);
    if (all[k].what == Seen::kPaused) pause_at = k;
  }
  EXPECT_EQ(looks, expected);
  ASSERT_LT(pause_at, all.size());
  EXPECT_EQ(all[pause_at].seq, 1u);
  for (size_t k = 1; k < all.size(); ++k) EXPECT_LT(all[k - 1].at, all[k].at) << "in the order posted";
  EXPECT_EQ(feed.size(), 0u) << "all taken";
}

// Statuses of a following partner come with every message of its follower,
// a thousand a second: they say no more than the newest of them, and a
// role thread held up must not find the feed grown without bound.
TEST(RoleFeed, ThePartnersStatusesGoLikeLooks) {
  RoleFeed feed;
  feed.Post(Observation{Seen::kLanConnected, 0, 1});
  for (uint32_t i = 1; i <= 20000; ++i) feed.Post(Observation{Seen::kPartnerFollows, i, 0, 1});
  EXPECT_LE(feed.size(), RoleFeed::kRoom);
  std::vector<Observation> all;
  feed.TakeAll(&all);
  EXPECT_EQ(CountOf(all, Seen::kLanConnected), 1u);
  EXPECT_EQ(all.back().at, 20000u) << "the newest is kept";
}

}  // namespace
}  // namespace velmora
