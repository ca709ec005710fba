#pragma once
// The follower of a passive unit: while the unit is passive, it follows the
// active partner's redundancy server on the LAN the role machine names
// (RoleView::follow_link), makes its own "j8.cod" the partner's code, keeps a
// prepared copy of the partner's application, and writes the data the
// partner sends after each cycle into it. It decides nothing about the
// unit's role: it tells the role machine what it sees on its links
// (role_feed.h) and what becomes of the copy, and carries out what the
// machine asks of it (follow on a LAN, release the copy, stop).
//
// The follower runs in passes (FollowerPass), on a thread of its own on the
// controller and in the simulated pair's loop in its tests. A pass never
// waits: the code check, a code transfer and a data exchange go on over as
// many passes as they take, each bounded by the follower time-out without
// progress; the alive part of its links (alive_tcp.h) runs in the same
// passes, so nothing shares its sockets. Asked to stop, it ends at its next
// pass.
//
// The copy is one HeldApplication (layer_owner.h). The follower's passes
// alone touch it while they run; once the follower has ended, the role
// thread takes the copy whole for a takeover (TakePreparedCopy) or has it
// released, and the follower holds nothing of it afterwards.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/sockets.h"
#include "foundation/vmdb.h"
#include "redundancy/alive_tcp.h"
#include "redundancy/role_feed.h"
#include "redundancy/workbench_gateway.h"

namespace velmora {

class HeldApplication;
class LayerOwner;
class LayerWorld;

// One data exchange as the partner sends it after its header, taken in
// pieces as they arrive: records of table number, length and offset
// (big-endian) and the bytes, until the end byte 255. Each record must lie
// inside an exchanged table of the prepared application, else the exchange
// is refused. Without a copy the records are read past.
//
// The records are held aside and written into the copy only once the end
// byte has come: an exchange that breaks off (the link lost, the partner
// gone or held up in the middle of it) or is refused leaves the copy as the
// last whole exchange left it, the data of one cycle, never of two. What is
// held aside is bounded by the copy's size: a whole exchange writes no byte
// twice.
class ExchangeRecordReader {
 public:
  enum class Result : uint8_t { kMore, kDone, kBad };
  void Begin(Vmdb* prepared);
  // How many bytes the reader takes next at most.
  uint32_t Wanted() const;
  // Takes up to n bytes (*used says how many).
  Result Take(const uint8_t* data, uint32_t n, uint32_t* used);

 private:
  Result Head();
  void Commit();
  enum class Part : uint8_t { kTable, kHead, kBody } part_ = Part::kTable;
  Vmdb* prepared_ = nullptr;
  uint8_t table_ = 0;
  uint8_t head_[8] = {};
  uint32_t have_ = 0;
  uint32_t length_ = 0;
  bool keep_ = false;  // the record's body is held aside (else read past)
  // The records held aside: where each goes in the copy, and their bytes.
  struct Held {
    uint32_t at;
    uint32_t length;
  };
  std::vector<Held> held_;
  std::vector<uint8_t> bytes_;
};

// The same records read from `read` whole (exactly n bytes each call, or
// fails): true at the end byte.
using ExchangeReader = bool (*)(void* context, uint8_t* out, uint32_t n);
bool ApplyExchangeRecords(Vmdb* prepared, ExchangeReader read, void* context);
bool SkipExchangeRecords(ExchangeReader read, void* context);

class RedundancyClient {
 public:
  RedundancyClient(LayerWorld* world, LayerOwner* owner, RoleFeed* feed, RoleView* view);
  ~RedundancyClient();
  RedundancyClient(const RedundancyClient&) = delete;
  RedundancyClient& operator=(const RedundancyClient&) = delete;

  // The role thread's side.
  void Start();
  void AskToStop();
  // True once the follower has ended (or never started).
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  void AskToReleaseCopy() { release_copy_ = true; }
  // Once the follower has ended: the copy with the partner's data, taken
  // whole (null when none is held or no data came into it). The swap-time
  // estimate of the takeover is traced and returned.
  std::unique_ptr<HeldApplication> TakePreparedCopy(uint32_t* swap_ms);
  // Once the follower has ended: a copy still held goes.
  void ReleasePreparedCopy();
  bool following() const { return following_.load(); }
  // When the session's link last brought a message or data of the partner.
  uint32_t heard_at() const { return heard_at_.load(); }
  // What the follower holds, for whoever checks the unit (its passes' own
  // while it runs).
  bool holds_copy() const { return copy_ != nullptr; }
  bool copy_filled() const { return copy_filled_; }
  int session_lan() const { return lan_; }

  // The follower's thread: one pass; the milliseconds until the next is due.
  uint32_t FollowerPass();

  // Runs while a follower connection is up: the workbench reaches the partner.
  WorkbenchGateway gateway;

 private:
  enum class Phase : uint8_t { kNone, kAwaitCrc, kReceiveCode, kFollowing, kReceiveRecords };
  // What follows a code check.
  enum class AfterCheck : uint8_t { kBeginSession, kCodeChanged, kPrepareCopy };

  void End(uint32_t now);
  void FollowWhereTold(uint32_t now);
  void BeginSession(int lan, uint32_t now);
  void EndSession(const char* why, uint32_t now);
  void Lost(const char* why, uint32_t now);
  void StartCodeCheck(AfterCheck after, uint32_t now);
  void EndCodeCheck(bool in_step, bool loaded, uint32_t now);
  void AwaitCrc(uint32_t now);
  void ReceiveCode(uint32_t now);
  void ReceiveRecords(uint32_t now);
  void ReadMessages(uint32_t now);
  void OnServerMessage(const uint8_t* message, uint32_t now);
  void PrepareCopy(uint32_t now);
  void ReleaseCopy(uint32_t now);
  void OnPartnerStopped(uint32_t now);
  void SendStatus(uint32_t now);
  void StartGatewayOn(int lan);
  Socket SessionSocket() { return alive_.link(lan_).socket; }
  bool TimedOut(uint32_t since, uint32_t now) const;

  LayerWorld* world_;
  LayerOwner* owner_;
  RoleFeed* feed_;
  RoleView* view_;
  LanReports reports_;
  AliveTcp alive_;

  // The role thread's requests; the passes' answer.
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> release_copy_{false};
  std::atomic<bool> ended_{true};
  std::atomic<bool> following_{false};
  std::atomic<uint32_t> heard_at_{0};

  // The passes' own (the role thread's once ended).
  std::unique_ptr<HeldApplication> copy_;
  bool copy_filled_ = false;
  uint32_t filled_told_at_ = 0;
  uint32_t swap_start_ = 0;
  bool partner_running_ = false;  // the session's word: a copy of the partner's running application is held
  bool code_in_step_ = false;     // the stored code was the partner's at the last check
  uint32_t last_code_check_ = 0;
  uint32_t last_pass_ = 0;
  bool took_ = false;  // the pass under way took bytes of a transfer

  int lan_ = 0;  // the session's LAN; 0 when no session runs
  Phase phase_ = Phase::kNone;
  AfterCheck after_check_ = AfterCheck::kBeginSession;
  uint32_t progress_at_ = 0;  // the session's link last brought a message or data
  uint8_t message_[12] = {};
  uint32_t have_ = 0;
  uint8_t heard_role_ = 0, heard_state_ = 0;
  std::vector<uint8_t> code_;
  uint32_t code_have_ = 0;
  ExchangeRecordReader records_;
  bool records_to_copy_ = false;
};

bool IsFollowing(const RedundancyClient* client);

}  // namespace velmora
