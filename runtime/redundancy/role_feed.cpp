#include "redundancy/role_feed.h"

#include <algorithm>

#include "foundation/elapsed_time.h"

namespace velmora {
namespace {

// A later look, message, serial pass or partner's status says at least as
// much. The partner's statuses come with every message of its follower, a
// thousand a second: kept, they would grow the queue without bound while the
// role thread is held up.
bool Droppable(const Observation& o) {
  return o.what == Seen::kLanLooked || o.what == Seen::kLanHeard || o.what == Seen::kSerialPass ||
         o.what == Seen::kPartnerFollows;
}

}  // namespace

void RoleFeed::Post(const Observation& o) {
  std::lock_guard<std::mutex> hold(lock_);
  if (queue_.size() >= kRoom) {
    const auto oldest = std::find_if(queue_.begin(), queue_.end(), Droppable);
    if (oldest != queue_.end()) {
      queue_.erase(oldest);
    } else if (Droppable(o)) {
      return;
    }
  }
  queue_.push_back(o);
}

void RoleFeed::TakeAll(std::vector<Observation>* out) {
  out->clear();
  std::lock_guard<std::mutex> hold(lock_);
  out->swap(queue_);
}

size_t RoleFeed::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}

void LanReports::Heard(int lan, uint32_t now, uint8_t role, uint8_t state) {
  Told& t = told_[lan - 1];
  if (t.heard && t.role == role && t.state == state && !(ElapsedMsFromTo(t.heard_at, now) > kReportMs)) return;
  t = Told{now, now, role, state, true};
  feed_->Post(Observation{Seen::kLanHeard, now, static_cast<uint8_t>(lan), role, state});
}

void LanReports::Looked(int lan, uint32_t now) {
  Told& t = told_[lan - 1];
  if (!(ElapsedMsFromTo(t.looked_at, now) > kReportMs)) return;
  t.looked_at = now;
  feed_->Post(Observation{Seen::kLanLooked, now, static_cast<uint8_t>(lan)});
}

void LanReports::Connected(int lan, uint32_t now) {
  told_[lan - 1] = Told{};
  feed_->Post(Observation{Seen::kLanConnected, now, static_cast<uint8_t>(lan)});
}

void LanReports::Closed(int lan, uint32_t now) {
  told_[lan - 1] = Told{};
  feed_->Post(Observation{Seen::kLanClosed, now, static_cast<uint8_t>(lan)});
}

}  // namespace velmora
