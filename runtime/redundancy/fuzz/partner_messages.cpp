// A partner's messages as the follower and the role machine take them: any
// four bytes, at any time, on either LAN, among serial frames, links that
// connect and close, switch requests and answers of the partner's server.
// The machine keeps its word whatever comes: a takeover only with a copy
// that holds the partner's data, a resume only with a kept application and
// no newer copy, a cold start only with nothing held, a kept application
// given up only while it is held.
#include <cstddef>
#include <cstdint>

#include "redundancy/follower_reaction.h"
#include "redundancy/role_machine.h"

namespace {

using namespace velmora;

// What the unit holds, as the follower and the life cycle would.
struct Held {
  bool copy = false, filled = false, kept = false, running = false;
  bool partner_running = false;
};

void Carry(RoleMachine& m, Held& h, uint32_t now) {
  RoleDecision d;
  for (int guard = 0; guard < 64 && m.TakeDecision(&d); ++guard) {
    switch (d.action) {
      case RoleAction::kTakeOver:
        if (!(h.copy && h.filled)) __builtin_trap();
        h.copy = h.filled = false;
        h.running = true;
        m.Ran(d.action, now, true);
        break;
      case RoleAction::kResumeKept:
        if (!h.kept || (h.copy && h.filled)) __builtin_trap();
        h.kept = false;
        h.running = true;
        m.Ran(d.action, now, true);
        break;
      case RoleAction::kColdStart:
        if (h.kept || h.copy) __builtin_trap();
        h.running = true;
        m.Ran(d.action, now, true);
        break;
      case RoleAction::kGiveUpKept:
        if (!h.kept) __builtin_trap();
        h.kept = false;
        m.Ran(d.action, now, true);
        break;
      case RoleAction::kReleaseCopy:
        h.copy = h.filled = false;
        m.Ran(d.action, now, true);
        break;
      case RoleAction::kHandOver:
        if (!h.running) __builtin_trap();
        h.running = false;
        h.kept = true;
        m.Ran(d.action, now, true);
        break;
      case RoleAction::kYield:
        if (h.running) h.kept = true;
        h.running = false;
        m.Ran(d.action, now, true);
        break;
      case RoleAction::kAskPartner:
        m.Ran(d.action, now, true);
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t now = static_cast<uint32_t>(data[1]) << 24 | static_cast<uint32_t>(data[2]) << 16 | data[3] << 8 | data[4];
  RoleMachine m((data[0] & 1) != 0 ? 1 : 2, now);
  Held h;
  for (size_t at = 5; at + 6 <= size; at += 6) {
    const uint8_t* step = data + at;
    now += static_cast<uint32_t>(step[0]) * 8;  // up to about two seconds a step
    const int lan = 1 + (step[1] & 1);
    switch ((step[1] >> 1) % 9) {
      case 0: {
        // A whole message of the partner's server, acted on as the follower acts.
        const uint8_t message[4] = {step[2], step[3], step[4], step[5]};
        m.LanHeard(lan, now, message[1], message[2]);
        const FollowerReaction r = ReactToServerMessage(message, h.partner_running, h.copy);
        if (r.partner_stopped && h.copy) {
          h.copy = h.filled = false;
          m.CopyReleased(now);
        }
        if (r.take_data && h.copy) {
          h.filled = true;
          m.CopyFilled(now);
        }
        h.partner_running = r.partner_running_after || r.prepare_copy;
        if (r.prepare_copy && !h.copy && !m.active()) {
          h.copy = true;
          m.CopyPrepared(now);
        }
        break;
      }
      case 1: m.LanConnected(lan, now); break;
      case 2: m.LanClosed(lan, now); break;
      case 3: m.LanLooked(lan, now); break;
      case 4: m.SerialLooked(now, (step[2] & 1) != 0); break;
      case 5: m.SwitchRequested(now, (step[2] & 1) != 0); break;
      case 6: m.PartnerAnswered(lan, now, static_cast<PartnerAnswer>(step[2] % 3)); break;
      case 7: m.PartnerFollows(now, (step[2] & 1) != 0); break;
      default: m.Tick(now); break;
    }
    m.Tick(now);
    Carry(m, h, now);
    if (m.active() && m.passive()) __builtin_trap();
  }
  return 0;
}
