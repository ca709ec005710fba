#include "redundancy/redundancy_follower.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/elapsed_time.h"
#include "foundation/transfer_limit.h"
#include "redundancy/follower_reaction.h"
#include "redundancy/layer_owner.h"
#include "redundancy/layer_world.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_machine.h"
#include "supervisor/runtime_config.h"
#include "vm/code_files.h"

namespace velmora {
namespace {

// While not following: how often the passes look whether they are asked to.
constexpr uint32_t kIdlePassMs = 10;
constexpr uint32_t kPassMs = 1;
// A pass takes at most this much of a transfer, so that the idle link and a
// stop are looked at in between.
constexpr uint32_t kBytesPerPass = 64 * 1024;
// Whole messages a pass takes of the followed link at most.
constexpr int kMessagesPerPass = 16;

}  // namespace

void ExchangeRecordReader::Begin(Vmdb* prepared) {
  prepared_ = prepared;
  part_ = Part::kTable;
  have_ = 0;
  keep_ = false;
  held_.clear();
  bytes_.clear();
}

void ExchangeRecordReader::Commit() {
  if (prepared_ == nullptr) return;
  uint8_t* copy = reinterpret_cast<uint8_t*>(prepared_);
  size_t from = 0;
  for (const Held& h : held_) {
    std::memcpy(copy + h.at, bytes_.data() + from, h.length);
    from += h.length;
  }
  held_.clear();
  bytes_.clear();
}

uint32_t ExchangeRecordReader::Wanted() const {
  switch (part_) {
    case Part::kTable: return 1;
    case Part::kHead: return sizeof head_ - have_;
    case Part::kBody: return length_ - have_;
  }
  return 1;
}

ExchangeRecordReader::Result ExchangeRecordReader::Head() {
  length_ = LoadBe32(head_);
  const uint32_t offset = LoadBe32(head_ + 4);
  if (table_ >= kVmdbTableCount || length_ == 0 || length_ > kExchangePieceSize) return Result::kBad;
  keep_ = false;
  if (prepared_ == nullptr) return Result::kMore;
  if (!IsExchangedTable(table_)) return Result::kBad;
  const VmdbTable& t = prepared_->tables[table_];
  const uint64_t span = VmdbTableSpan(t);
  if (uint64_t{offset} + length_ > span || uint64_t{t.address} + span > VmdbSize(prepared_)) return Result::kBad;
  // More than the copy holds would write some byte twice: no exchange does.
  if (uint64_t{bytes_.size()} + length_ > VmdbSize(prepared_)) return Result::kBad;
  held_.push_back(Held{static_cast<uint32_t>(t.address + offset), length_});
  bytes_.resize(bytes_.size() + length_);
  keep_ = true;
  return Result::kMore;
}

ExchangeRecordReader::Result ExchangeRecordReader::Take(const uint8_t* data, uint32_t n, uint32_t* used) {
  *used = 0;
  while (*used < n) {
    switch (part_) {
      case Part::kTable:
        table_ = data[(*used)++];
        if (table_ == kExchangeEnd) {
          Commit();
          return Result::kDone;
        }
        part_ = Part::kHead;
        have_ = 0;
        break;
      case Part::kHead: {
        const uint32_t k = std::min<uint32_t>(sizeof head_ - have_, n - *used);
        std::memcpy(head_ + have_, data + *used, k);
        have_ += k;
        *used += k;
        if (have_ < sizeof head_) break;
        if (Head() == Result::kBad) return Result::kBad;
        part_ = Part::kBody;
        have_ = 0;
        break;
      }
      case Part::kBody: {
        const uint32_t k = std::min(length_ - have_, n - *used);
        if (keep_) std::memcpy(bytes_.data() + bytes_.size() - length_ + have_, data + *used, k);
        have_ += k;
        *used += k;
        if (have_ == length_) part_ = Part::kTable;
        break;
      }
    }
  }
  return Result::kMore;
}

namespace {

bool ReadRecords(Vmdb* prepared, ExchangeReader read, void* context) {
  ExchangeRecordReader reader;
  reader.Begin(prepared);
  uint8_t piece[kExchangePieceSize];
  for (;;) {
    const uint32_t wanted = std::min(reader.Wanted(), kExchangePieceSize);
    if (!read(context, piece, wanted)) return false;
    uint32_t used = 0;
    const auto r = reader.Take(piece, wanted, &used);
    if (r != ExchangeRecordReader::Result::kMore) return r == ExchangeRecordReader::Result::kDone;
  }
}

}  // namespace

bool ApplyExchangeRecords(Vmdb* prepared, ExchangeReader read, void* context) {
  return prepared != nullptr && ReadRecords(prepared, read, context);
}

bool SkipExchangeRecords(ExchangeReader read, void* context) { return ReadRecords(nullptr, read, context); }

RedundancyClient::RedundancyClient(LayerWorld* world, LayerOwner* owner, RoleFeed* feed, RoleView* view)
    : world_(world), owner_(owner), feed_(feed), view_(view), reports_(feed), alive_(world, &reports_) {}

RedundancyClient::~RedundancyClient() {
  if (copy_ != nullptr) owner_->Release(std::move(copy_));
}

bool IsFollowing(const RedundancyClient* c) { return c != nullptr && c->following(); }

void RedundancyClient::Start() {
  if (!Ended()) return;
  stop_ = false;
  release_copy_ = false;
  last_pass_ = world_->Now();
  ended_.store(false, std::memory_order_relaxed);
  running_.store(true, std::memory_order_release);
}

void RedundancyClient::AskToStop() { stop_ = true; }

bool RedundancyClient::TimedOut(uint32_t since, uint32_t now) const {
  return ElapsedMsFromTo(since, now) > kFollowerTimeoutMs;
}

uint32_t RedundancyClient::FollowerPass() {
  if (!running_.load(std::memory_order_acquire)) return kIdlePassMs;
  const uint32_t now = world_->Now();
  if (stop_.load()) {
    End(now);
    return kIdlePassMs;
  }
  // The passes held up (a pause of the unit) saw no silence of the
  // partner's: the links' silence counts from now.
  if (ElapsedMsFromTo(last_pass_, now) > kOwnPauseMs) {
    alive_.ForgiveSilence(now);
    progress_at_ = now;
  }
  last_pass_ = now;
  if (release_copy_.exchange(false)) {
    // Asked for: a partner that still runs is answered by a new copy.
    ReleaseCopy(now);
    partner_running_ = false;
  }
  alive_.ConnectMissingLinks(now);
  FollowWhereTold(now);
  for (int lan = 1; lan <= 2; ++lan) {
    if (lan != lan_) alive_.KeepIdleLink(lan, now);
  }
  took_ = false;
  switch (phase_) {
    case Phase::kAwaitCrc: AwaitCrc(now); break;
    case Phase::kReceiveCode: ReceiveCode(now); break;
    case Phase::kReceiveRecords: ReceiveRecords(now); break;
    case Phase::kFollowing: ReadMessages(now); break;
    case Phase::kNone: break;
  }
  // A transfer that brought bytes goes on at once. One that brought none
  // waits a pass's pause like the rest: its partner may send nothing for
  // the follower time-out, and a pass that went on at once would spin the
  // processor at the session's urgency all that while.
  const bool transfer = phase_ == Phase::kReceiveCode || phase_ == Phase::kReceiveRecords;
  return transfer && took_ ? 0 : kPassMs;
}

void RedundancyClient::End(uint32_t now) {
  EndSession(nullptr, now);
  alive_.CloseAll(now);
  following_ = false;
  running_.store(false, std::memory_order_relaxed);
  ended_.store(true, std::memory_order_release);
}

// The role machine names the LAN; the follower moves there, or ends its
// session when it names none.
void RedundancyClient::FollowWhereTold(uint32_t now) {
  const int told = view_->follow_link.load();
  if (told == 0) {
    if (lan_ != 0) EndSession("C> connection lost on timeout", now);
    return;
  }
  if (lan_ != 0 && told != lan_) {
    const int old = lan_;
    // A link left inside a check or a transfer is out of step: it goes.
    // Otherwise it becomes an idle link, read on from where the session was.
    if (phase_ != Phase::kFollowing) {
      alive_.Close(old, now);
      code_in_step_ = false;
      records_.Begin(nullptr);
      records_to_copy_ = false;
    } else {
      LanLink& idle = alive_.link(old);
      std::memcpy(idle.inbox, message_, 4);
      idle.have = std::min<uint32_t>(have_, 4);
      idle.last_alive = now;
    }
    if (!alive_.connected(told)) {
      EndSession(nullptr, now);
      return;
    }
    lan_ = told;
    LanLink& taken = alive_.link(told);
    std::memcpy(message_, taken.inbox, 4);
    have_ = taken.have;
    taken.have = 0;
    phase_ = Phase::kFollowing;
    progress_at_ = now;
    // The link was quiet as an idle one: this unit speaks first there.
    SendStatus(now);
    StartGatewayOn(lan_);
    return;
  }
  if (lan_ == 0 && alive_.connected(told)) BeginSession(told, now);
}

// A follower connection begins with the partner's code. A copy still held
// from the last one stays, built from that same code: the partner's server
// sends every table anew to a partner that comes back; a partner that no
// longer runs it says so, and the copy goes then.
void RedundancyClient::BeginSession(int lan, uint32_t now) {
  world_->Trace("C> Slave mode - connected to partner server...");
  lan_ = lan;
  following_ = true;
  LanLink& taken = alive_.link(lan);
  std::memcpy(message_, taken.inbox, 4);
  have_ = taken.have;
  taken.have = 0;
  world_->SetThreadUrgency(1);
  StartCodeCheck(AfterCheck::kBeginSession, now);
}

// The copy stays: what becomes of it is the role machine's to say. `why` is
// traced (none when the follower is stopped).
void RedundancyClient::EndSession(const char* why, uint32_t now) {
  if (lan_ == 0) return;
  if (why != nullptr) world_->Trace(why);
  following_ = false;
  StopGateway(&gateway);
  world_->SetThreadUrgency(0);
  alive_.Close(lan_, now);
  lan_ = 0;
  phase_ = Phase::kNone;
  have_ = 0;
  records_.Begin(nullptr);
  records_to_copy_ = false;
}

// The followed link is given up; the next session, on a link that connects
// again, begins by checking the code.
void RedundancyClient::Lost(const char* why, uint32_t now) { EndSession(why, now); }

// The code is checked against the partner's at every connection and change;
// a check that did not end in step (a transfer broken, a code file that
// would not load) is tried again before a copy is prepared, at most once a
// follower time-out: a copy is only ever built from the partner's own code.
void RedundancyClient::StartCodeCheck(AfterCheck after, uint32_t now) {
  after_check_ = after;
  last_code_check_ = now;
  uint8_t error = 0;
  world_->Send(SessionSocket(), 4, "{S1}", &error);
  phase_ = Phase::kAwaitCrc;
  progress_at_ = now;
}

void RedundancyClient::EndCodeCheck(bool in_step, bool loaded, uint32_t now) {
  code_in_step_ = in_step;
  phase_ = Phase::kFollowing;
  progress_at_ = now;
  have_ = 0;
  switch (after_check_) {
    case AfterCheck::kBeginSession:
      // Only new code makes the copy old: a check that did not end leaves
      // the stored code as it was, and the copy with it.
      if (loaded) ReleaseCopy(now);
      partner_running_ = copy_ != nullptr;
      SendStatus(now);
      StartGatewayOn(lan_);
      break;
    case AfterCheck::kCodeChanged:
      SendStatus(now);
      break;
    case AfterCheck::kPrepareCopy:
      if (code_in_step_) PrepareCopy(now);
      SendStatus(now);
      break;
  }
}

// The server's statuses sent before its answer (the one of its accept, the
// answers to "{SA}" while the link was an idle one) are still on the link:
// they are read past to the answer's "{x1}", then its CRC and size.
void RedundancyClient::AwaitCrc(uint32_t now) {
  uint8_t error = 0;
  for (int guard = 0; guard < kMessagesPerPass && error == 0; ++guard) {
    if (have_ < 4) {
      if (!GatherServerMessage(*world_, SessionSocket(), message_, &have_, &error)) break;
      progress_at_ = now;
      // What the code that follows is heard as: the role of its answer.
      heard_role_ = message_[1];
      heard_state_ = message_[2];
      heard_at_ = now;
      reports_.Heard(lan_, now, message_[1], message_[2]);
      if (message_[2] != '1') {
        have_ = 0;
        continue;
      }
    }
    const uint32_t got = world_->Receive(SessionSocket(), static_cast<uint16_t>(12 - have_), message_ + have_, &error);
    have_ += got;
    if (got != 0) progress_at_ = now;
    if (have_ < 12) break;
    const uint32_t master_crc = LoadBe32(message_ + 4);
    const uint32_t master_size = LoadBe32(message_ + 8);
    uint32_t local_size = 0;
    const uint32_t local_crc = owner_->StoredCodeCrc(&local_size);
    WorldTrace(*world_, "C> Check CRCs: Local=%08lX - Master=%08lX (size=%lu)", static_cast<unsigned long>(local_crc),
               static_cast<unsigned long>(master_crc), static_cast<unsigned long>(master_size));
    if (local_crc == master_crc) {
      world_->Trace("C> App code is up to date");
      EndCodeCheck(true, false, now);
    } else if (master_size == 0) {
      world_->Trace("C> No code available from master");
      EndCodeCheck(false, false, now);
    } else if (master_size > TransferSizeLimit()) {
      world_->Trace("C> ERROR: Cannot allocate memory for code");
      EndCodeCheck(false, false, now);
    } else {
      world_->Send(SessionSocket(), 4, "{S2}", &error);
      code_.assign(master_size, 0);
      code_have_ = 0;
      phase_ = Phase::kReceiveCode;
      progress_at_ = now;
    }
    return;
  }
  if (error != 0) {
    Lost("C> Connection lost when receiving", now);
  } else if (TimedOut(progress_at_, now)) {
    // No answer: the check did not end, the stored code stays.
    EndCodeCheck(false, false, now);
  }
}

// Saved only when whole and its CRC checks, and then by write-aside and
// rename: a broken or damaged transfer leaves the stored code as it was. A
// transfer that stalls leaves the link out of step: it goes.
void RedundancyClient::ReceiveCode(uint32_t now) {
  uint8_t error = 0;
  uint32_t taken = 0;
  while (code_have_ < code_.size() && taken < kBytesPerPass) {
    const uint16_t want = static_cast<uint16_t>(std::min<size_t>(code_.size() - code_have_, kExchangePieceSize));
    const uint16_t got = world_->Receive(SessionSocket(), want, code_.data() + code_have_, &error);
    if (error != 0 || got == 0) break;
    code_have_ += got;
    taken += got;
  }
  if (taken != 0) {
    took_ = true;
    progress_at_ = heard_at_ = now;
    reports_.Heard(lan_, now, heard_role_, heard_state_);
  }
  if (error != 0) {
    Lost("C> Connection lost when receiving", now);
    return;
  }
  if (code_have_ < code_.size()) {
    if (TimedOut(progress_at_, now)) {
      code_in_step_ = false;
      Lost("C> connection lost on timeout", now);
    }
    return;
  }
  world_->Trace("C> App code loaded from master");
  const bool saved = CodeCrcValid(code_.data(), static_cast<uint32_t>(code_.size())) && owner_->StoreCode(code_);
  if (!saved) world_->Trace("C> ERROR: Cannot save memory for code");
  code_.clear();
  code_.shrink_to_fit();
  EndCodeCheck(saved, saved, now);
}

void RedundancyClient::ReceiveRecords(uint32_t now) {
  uint8_t error = 0;
  uint8_t piece[kExchangePieceSize];
  uint32_t taken = 0;
  while (taken < kBytesPerPass) {
    const uint16_t want = static_cast<uint16_t>(std::min(records_.Wanted(), kExchangePieceSize));
    const uint16_t got = world_->Receive(SessionSocket(), want, piece, &error);
    if (error != 0 || got == 0) break;
    taken += got;
    uint32_t used = 0;
    const auto r = records_.Take(piece, got, &used);
    if (r == ExchangeRecordReader::Result::kBad) {
      // A record outside the exchanged tables: this link cannot be trusted.
      Lost("C> Connection lost when receiving", now);
      return;
    }
    if (r == ExchangeRecordReader::Result::kDone) {
      progress_at_ = heard_at_ = now;
      reports_.Heard(lan_, now, heard_role_, heard_state_);
      if (records_to_copy_ && (!copy_filled_ || ElapsedMsFromTo(filled_told_at_, now) > LanReports::kReportMs)) {
        filled_told_at_ = now;
        feed_->Post(Observation{Seen::kCopyFilled, now});
      }
      if (records_to_copy_) copy_filled_ = true;
      records_to_copy_ = false;
      phase_ = Phase::kFollowing;
      // The status that follows acknowledges the exchange.
      SendStatus(now);
      return;
    }
  }
  if (taken != 0) {
    took_ = true;
    progress_at_ = heard_at_ = now;
    reports_.Heard(lan_, now, heard_role_, heard_state_);
  }
  if (error != 0 || TimedOut(progress_at_, now)) Lost("C> Connection lost when receiving", now);
}

void RedundancyClient::ReadMessages(uint32_t now) {
  uint8_t error = 0;
  bool heard = false;
  for (int guard = 0; guard < kMessagesPerPass; ++guard) {
    const bool whole = GatherServerMessage(*world_, SessionSocket(), message_, &have_, &error);
    if (error != 0) {
      Lost("C> Connection lost when receiving", now);
      return;
    }
    if (!whole) break;
    have_ = 0;
    heard = true;
    progress_at_ = now;
    heard_role_ = message_[1];
    heard_state_ = message_[2];
    heard_at_ = now;
    reports_.Heard(lan_, now, message_[1], message_[2]);
    OnServerMessage(message_, now);
    if (phase_ != Phase::kFollowing) return;
  }
  if (heard) return;
  reports_.Looked(lan_, now);
  // A silent link is given up, as an idle one is: connected again, it is
  // heard again.
  if (TimedOut(progress_at_, now)) Lost("C> connection lost on timeout", now);
}

// Acts on the server's message as the follower's reaction says, and answers
// it with this unit's status; after a data exchange that answer is the
// acknowledgement the server waits for.
void RedundancyClient::OnServerMessage(const uint8_t* message, uint32_t now) {
  const FollowerReaction r = ReactToServerMessage(message, partner_running_, copy_ != nullptr);
  if (r.partner_stopped) OnPartnerStopped(now);
  if (r.check_code) {
    StartCodeCheck(AfterCheck::kCodeChanged, now);
    return;
  }
  if (r.take_data || r.skip_data) {
    // The records of an exchange that came after the copy went (the server
    // sent them on this unit's last status) are read past, so that the next
    // message is read from its start.
    records_to_copy_ = r.take_data;
    records_.Begin(r.take_data ? copy_->data() : nullptr);
    if (r.take_data) swap_start_ = now;
    phase_ = Phase::kReceiveRecords;
    progress_at_ = now;
    ReceiveRecords(now);
    return;
  }
  // Which LAN is followed is the role machine's to say; it hears the partner
  // on both.
  if (r.prepare_copy) {
    if (!code_in_step_ && TimedOut(last_code_check_, now)) {
      StartCodeCheck(AfterCheck::kPrepareCopy, now);
      return;
    }
    if (code_in_step_) PrepareCopy(now);
  }
  SendStatus(now);
}

void RedundancyClient::PrepareCopy(uint32_t now) {
  copy_ = owner_->PrepareCopy();
  if (copy_ == nullptr) {
    code_in_step_ = false;
    return;
  }
  world_->Trace("C> Master is running an application!");
  partner_running_ = true;
  copy_filled_ = false;
  gateway.prepared_key = copy_->key();
  feed_->Post(Observation{Seen::kCopyPrepared, now});
}

// The copy goes with what its preparation opened; the role machine is told.
void RedundancyClient::ReleaseCopy(uint32_t now) {
  if (copy_ == nullptr) return;
  world_->Trace("C> App memory released");
  gateway.prepared_key = 0;
  if (records_to_copy_) {
    // An exchange under way reads the rest of its records past.
    records_.Begin(nullptr);
    records_to_copy_ = false;
  }
  owner_->Release(std::move(copy_));
  copy_filled_ = false;
  feed_->Post(Observation{Seen::kCopyReleased, now});
}

void RedundancyClient::OnPartnerStopped(uint32_t now) {
  world_->Trace("C> Master has stopped the application (asked by debugger)!");
  ReleaseCopy(now);
  partner_running_ = false;
}

void RedundancyClient::SendStatus(uint32_t) {
  if (lan_ == 0) return;
  uint8_t error = 0;
  world_->Send(SessionSocket(), 4, partner_running_ ? "{SR}" : "{S0}", &error);
}

// The gateway reaches the partner's workbench port on the LAN the follower
// uses: the partner owns that LAN's configured address.
void RedundancyClient::StartGatewayOn(int lan) {
  uint32_t setting[2] = {0, 0};
  world_->LanSetting(lan, setting);
  uint8_t b[4];
  std::memcpy(b, &setting[0], 4);
  char address[16];
  std::snprintf(address, sizeof address, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  StartGateway(&gateway, address, GetActiveWorkbenchPort());
}

std::unique_ptr<HeldApplication> RedundancyClient::TakePreparedCopy(uint32_t* swap_ms) {
  *swap_ms = 0;
  if (copy_ == nullptr || !copy_filled_) return nullptr;
  const uint32_t elapsed = ElapsedMsFromTo(swap_start_, world_->Now());
  WorldTrace(*world_, ">> Swap time estimation = %lu ms", static_cast<unsigned long>(elapsed));
  *swap_ms = elapsed;
  gateway.prepared_key = 0;
  copy_filled_ = false;
  world_->Trace("C> App memory prepared for active mode");
  return std::move(copy_);
}

void RedundancyClient::ReleasePreparedCopy() { ReleaseCopy(world_->Now()); }

}  // namespace velmora
