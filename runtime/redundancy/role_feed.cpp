#include "redundancy/role_feed.h"

#include <algorithm>

#include "foundation/elapsed_time.h"
#include "foundation/os_thread.h"

namespace velmora {

void RoleFeed::Post(const Observation& o) {
  std::lock_guard<std::mutex> hold(lock_);
  if (queue_.size() >= kRoom) {
    if (o.what == Seen::kLanLooked) return;
    const auto look = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Observation& q) { return q.what == Seen::kLanLooked; });
    // Without a look to drop, the oldest word goes: nobody has taken any.
    queue_.erase(look != queue_.end() ? look : queue_.begin());
  }
  queue_.push_back(o);
}

void RoleFeed::TakeAll(std::vector<Observation>* out) {
  out->clear();
  std::lock_guard<std::mutex> hold(lock_);
  out->swap(queue_);
}

void LanReports::Heard(int lan, uint8_t role, uint8_t state) {
  Told& t = told_[lan - 1];
  const uint32_t now = TickMs();
  if (t.heard && t.role == role && t.state == state && !(ElapsedMsFromTo(t.heard_at, now) > kReportMs)) return;
  t = Told{now, now, role, state, true};
  PostSeen(Seen::kLanHeard, static_cast<uint8_t>(lan), role, state);
}

void LanReports::Looked(int lan) {
  Told& t = told_[lan - 1];
  const uint32_t now = TickMs();
  if (!(ElapsedMsFromTo(t.looked_at, now) > kReportMs)) return;
  t.looked_at = now;
  PostSeen(Seen::kLanLooked, static_cast<uint8_t>(lan));
}

void LanReports::Connected(int lan) {
  told_[lan - 1] = Told{};
  PostSeen(Seen::kLanConnected, static_cast<uint8_t>(lan));
}

void LanReports::Closed(int lan) {
  told_[lan - 1] = Told{};
  PostSeen(Seen::kLanClosed, static_cast<uint8_t>(lan));
}

RoleFeed& TheRoleFeed() {
  static RoleFeed feed;
  return feed;
}

RoleView& TheRoleView() {
  static RoleView view;
  return view;
}

void PostSeen(Seen what, uint8_t lan, uint8_t a, uint8_t b) { TheRoleFeed().Post(Observation{what, TickMs(), lan, a, b}); }

}  // namespace velmora
