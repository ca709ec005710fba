#include "redundancy/redundancy_server.h"

#include <algorithm>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/elapsed_time.h"
#include "redundancy/layer_owner.h"
#include "redundancy/layer_world.h"
#include "redundancy/link_socket.h"
#include "redundancy/partner_asking.h"
#include "redundancy/query_answer.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/role_machine.h"
#include "redundancy/server_blocks.h"
#include "supervisor/code_blocks.h"

namespace velmora {
namespace {

constexpr uint32_t kNoCodeCrc = 0xFFFFFFFFu;
// What one pass takes of the listening socket: a link and its replacement,
// and the units that ask.
constexpr int kAcceptsPerPass = 4;

// Requests: raised by one thread, taken once by another.
void Raise(RedundancyServer* s, ServerRequest request) { s->requests.fetch_or(request); }
bool Take(RedundancyServer* s, ServerRequest request) { return (s->requests.fetch_and(~request) & request) != 0; }
bool Raised(const RedundancyServer* s, ServerRequest request) { return (s->requests.load() & request) != 0; }

std::shared_ptr<const std::vector<uint8_t>> Bytes(const void* data, size_t n) {
  const auto* b = static_cast<const uint8_t*>(data);
  return std::make_shared<const std::vector<uint8_t>>(b, b + n);
}

void Queue(ServerLink& l, std::shared_ptr<const std::vector<uint8_t>> bytes, uint32_t now) {
  if (bytes == nullptr || bytes->empty()) return;
  if (l.out.empty()) l.out.last_progress = now;
  l.out.pieces.push_back(Outbox::Piece{std::move(bytes), 0});
}

bool AnyLinkSendsCode(const RedundancyServer* s) { return s->link_state[0].sending_code || s->link_state[1].sending_code; }

void DropPartnerLink(RedundancyServer* s, int link) {
  ServerLink& l = s->link_state[link];
  if (l.socket != kNoSocket) s->world->Close(l.socket);
  l = ServerLink{};
  s->links[link] = kNoSocket;
  s->sending_code = AnyLinkSendsCode(s);
  if (link == s->active_link.load()) {
    s->partner_running = false;
    s->active_link = -1;
    s->data_pending = false;
    // Told once the loss is in the record, so whoever reads the trace finds
    // the partner gone.
    s->world->Trace("S> Client lost");
  }
}

int LinkOfPeer(RedundancyServer* s, Socket socket) {
  const uint32_t peer = s->world->PeerAddress(socket);
  for (int lan = 1; lan <= 2; ++lan) {
    uint32_t setting[2] = {0, 0};
    s->world->LanSetting(lan, setting);
    if (peer != 0 && peer == NextLanAddress(setting[0])) return lan - 1;
  }
  return -1;
}

// The state of this unit: its application runs, or is kept through a
// hand-over or a resume ('R'), or not ('0'); a passive unit that holds
// nothing says so instead (kHoldsNothing), so that a partner holding data
// leads at once rather than leave it the first turn. A follower that knows
// only 'R' and '0' reads it as '0'.
uint8_t IdleState(const RedundancyServer* s) {
  if (s->handing_over.load() || s->app_running.load()) return 'R';
  return s->role.load() == '?' && s->holds_nothing.load() ? kHoldsNothing : '0';
}

// The state character of the status: a pending sync-LAN change goes before a
// code change, each told once and on the active link only.
uint8_t StatusState(RedundancyServer* s, int link) {
  if (link == s->active_link.load()) {
    if (Raised(s, kRequestCodeChanged) && !Raised(s, kRequestSyncLanChange)) {
      Take(s, kRequestCodeChanged);
      s->world->Trace("S> Notify client: App code has changed");
      return '3';
    }
    if (Take(s, kRequestSyncLanChange)) {
      s->world->Trace("S> Notify client: Sync LAN has changed");
      return 'S';
    }
  }
  return IdleState(s);
}

void SendServerStatus(RedundancyServer* s, int link, uint32_t now) {
  const uint8_t message[4] = {'{', static_cast<uint8_t>(s->role.load()), StatusState(s, link), '}'};
  Queue(s->link_state[link], Bytes(message, 4), now);
}

// A link's first message from a follower: the partner is here. Said at the
// first message rather than at the accept, since a unit that asks what this
// one is (partner_asking.h) may connect from the partner's address too.
void OnPartnerHere(RedundancyServer* s) {
  if (s->active_link.load() != -1) return;
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  std::fill(s->sent_copy.begin(), s->sent_copy.end(), 0);
  s->full_transfer = true;
  s->world->Trace("S> Client here");
}

bool IsAsking(const uint8_t* message) { return std::memcmp(message, kAskingMessage, 4) == 0; }

// The code to send: the snapshot, else the stored file checked.
std::shared_ptr<const std::vector<uint8_t>> CodeForTransfer(RedundancyServer* s) {
  {
    std::lock_guard<std::mutex> hold(s->snapshot.lock);
    if (s->snapshot.code) return s->snapshot.code;
  }
  return s->owner != nullptr ? s->owner->StoredCode() : nullptr;
}

// The code file's CRC: its last four bytes, low byte first.
uint32_t CrcOf(const std::vector<uint8_t>& code) { return LoadU32(code.data() + code.size() - 4); }

void ServeCodeCrc(RedundancyServer* s, int link, uint32_t now) {
  uint32_t size = 0;
  const uint32_t crc = GetCodeCrc(s, &size);
  WorldTrace(*s->world, "S> Serve code CRC=%08lX - size=%lu", static_cast<unsigned long>(crc),
             static_cast<unsigned long>(size));
  uint8_t answer[12] = {'{', static_cast<uint8_t>(s->role.load()), '1', '}'};
  StoreBe32(answer + 4, crc);
  StoreBe32(answer + 8, size);
  Queue(s->link_state[link], Bytes(answer, sizeof answer), now);
}

void SendCodeToPartner(RedundancyServer* s, int link, uint32_t now) {
  ServerLink& l = s->link_state[link];
  s->world->Trace("S> Send app code to slave");
  const auto code = CodeForTransfer(s);
  if (code == nullptr || code->empty()) return;
  l.sending_code = true;
  s->sending_code = true;
  Queue(l, code, now);
}

// The changed pieces of every exchanged table (all of them on a full
// transfer), each as a record, after the exchange's header and before its
// end byte. What goes out becomes the sent copy.
std::shared_ptr<const std::vector<uint8_t>> BuildExchange(RedundancyServer* s, bool full) {
  // Begun with its header in place: an insert into the empty vector leads
  // GCC 12's optimiser to warn (wrongly) of a copy out of bounds.
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::initializer_list<uint8_t>{'{', 'M', 'D', '}'});
  for (int table = 0; table < kVmdbTableCount; ++table) {
    const uint32_t base = s->table_offsets[table];
    for (uint32_t offset = 0; offset < s->table_sizes[table]; offset += kExchangePieceSize) {
      const uint32_t piece = std::min(kExchangePieceSize, s->table_sizes[table] - offset);
      const uint8_t* now = s->cycle_copy.data() + base + offset;
      uint8_t* before = s->sent_copy.data() + base + offset;
      if (!full && std::memcmp(now, before, piece) == 0) continue;
      uint8_t record[9];
      record[0] = static_cast<uint8_t>(table);
      StoreBe32(record + 1, piece);
      StoreBe32(record + 5, offset);
      bytes->insert(bytes->end(), record, record + sizeof record);
      bytes->insert(bytes->end(), now, now + piece);
      std::memcpy(before, now, piece);
    }
  }
  bytes->push_back(kExchangeEnd);
  return bytes;
}

// The cycle's data go out with the partner's status "R", from the active
// unit only; its next message acknowledges them.
void SendExchangeData(RedundancyServer* s, int link, const uint8_t* message, uint32_t now) {
  ServerLink& l = s->link_state[link];
  std::shared_ptr<const std::vector<uint8_t>> exchange;
  {
    std::lock_guard<std::mutex> hold(s->exchange_lock);
    if (message[2] != 'R' || s->role.load() != 'M' || s->sent_copy.empty()) {
      s->data_pending = false;
      SendServerStatus(s, link, now);
      return;
    }
    const bool full = s->full_transfer;
    exchange = BuildExchange(s, full);
    if (full) s->world->Trace("S> Complete app data sent to slave - system is ready");
    s->full_transfer = false;
  }
  Queue(l, std::move(exchange), now);
  l.exchange_sent = true;
  l.exchange_copied_at = s->data_copied_at.load();
}

// The partner's message after an exchange acknowledges it: the data went
// into its copy when it says it holds one.
void TakeAcknowledgement(RedundancyServer* s, int link, const uint8_t* message, uint32_t now) {
  ServerLink& l = s->link_state[link];
  l.exchange_sent = false;
  ++s->partner_messages;
  const bool holds_copy = message[2] == 'R';
  s->partner_running = holds_copy;
  if (holds_copy) s->feed->Post(Observation{Seen::kPartnerTookData, now, 0, 0, 0, l.exchange_copied_at, 0});
  s->data_pending = false;
  SendServerStatus(s, link, now);
}

void ServeMessage(RedundancyServer* s, int link, const uint8_t* message, uint32_t now) {
  ServerLink& l = s->link_state[link];
  l.last_message = now;
  if (!l.greeted) {
    // A unit that asks is told the status and goes: no link of the partner.
    if (IsAsking(message)) {
      SendServerStatus(s, link, now);
      l.asking = true;
      return;
    }
    l.greeted = true;
    OnPartnerHere(s);
  }
  if (l.exchange_sent) {
    TakeAcknowledgement(s, link, message, now);
    return;
  }
  if (message[2] == 'A') {
    SendServerStatus(s, link, now);
    return;
  }
  s->active_link = static_cast<int8_t>(link);
  ++s->partner_messages;
  switch (message[2]) {
    case '1':
      ServeCodeCrc(s, link, now);
      return;
    case '2':
      s->partner_running = false;
      s->full_transfer = true;
      SendCodeToPartner(s, link, now);
      return;
    default: {
      // A partner that has just prepared its copy of the application built
      // it from the code alone: it needs every table, not the changes.
      const bool prepared = message[2] == 'R';
      if (prepared && !s->partner_running.exchange(true)) s->full_transfer = true;
      s->partner_running = prepared;
      // Only a status: the requests for the code are no word on the copy.
      // The partner speaks every millisecond or so: told at most every
      // kReportMs, and at once when what it holds changed.
      if (prepared != s->follows_told || ElapsedMsFromTo(s->follows_told_at, now) > LanReports::kReportMs) {
        s->follows_told = prepared;
        s->follows_told_at = now;
        s->feed->Post(Observation{Seen::kPartnerFollows, now, 0, static_cast<uint8_t>(prepared ? 1 : 0)});
      }
      if (s->data_pending && l.out.empty()) {
        SendExchangeData(s, link, message, now);
      } else {
        SendServerStatus(s, link, now);
      }
    }
  }
}

void ClearExchangeLocked(RedundancyServer* s) {
  s->sent_copy.clear();
  s->cycle_copy.clear();
  std::fill(std::begin(s->table_sizes), std::end(s->table_sizes), 0u);
  std::fill(std::begin(s->table_offsets), std::end(s->table_offsets), 0u);
}

void ForgetExchange(RedundancyServer* s) {
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  ClearExchangeLocked(s);
}

// The reset's: only the attachment it was asked for. An application that
// runs again meanwhile (the kept one resuming) has attached its own.
void ForgetResetExchange(RedundancyServer* s) {
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  if (s->attachments.load() == s->reset_of.load()) ClearExchangeLocked(s);
}

// The partner is dropped and the exchange forgotten; the role and whether the
// application runs are the role thread's to say.
void CarryOutReset(RedundancyServer* s) {
  // The exchange goes before the partner: whoever finds no partner (the
  // cycle's end, the query, the trace's reader) then finds no exchange
  // either. The pending data are cleared once the copies are gone, so that
  // no cycle can copy for the partner again in between.
  ForgetResetExchange(s);
  s->data_pending = false;
  s->partner_running = false;
  s->full_transfer = true;
  for (int link = 0; link < 2; ++link) DropPartnerLink(s, link);
  // After the links: a code change raised until then was for the partner dropped.
  Take(s, kRequestCodeChanged);
}

// The listening socket, opened again on the same port when it was lost.
void KeepListening(RedundancyServer* s) {
  if (s->listener != kNoSocket) return;
  s->listener = s->world->Listen(s->port, 2);
  if (s->listener != kNoSocket) {
    s->listen_failure_traced = false;
  } else if (!s->listen_failure_traced) {
    WorldTrace(*s->world, "S> Cannot listen on port %u again", static_cast<unsigned>(s->port));
    s->listen_failure_traced = true;
  }
}

void CloseAsking(RedundancyServer* s, AskingPeer* a) {
  if (a->socket != kNoSocket) s->world->Close(a->socket);
  *a = AskingPeer{};
}

// Taken for an answer to an alive message, or closed when every place is taken.
void TakeAsking(RedundancyServer* s, Socket accepted, uint32_t now) {
  for (AskingPeer& a : s->asking) {
    if (a.socket != kNoSocket) continue;
    a.socket = accepted;
    a.since = now;
    a.have = 0;
    return;
  }
  s->world->Close(accepted);
}

// A unit that asks is told this unit's status, and every such connection
// closes again: a stranger never becomes a link.
void ServeAsking(RedundancyServer* s, uint32_t now) {
  for (AskingPeer& a : s->asking) {
    if (a.socket == kNoSocket) continue;
    uint8_t error = 0;
    a.have += s->world->Receive(a.socket, static_cast<uint16_t>(4 - a.have), a.inbox + a.have, &error);
    if (a.have == 4 && (std::memcmp(a.inbox, "{SA}", 4) == 0 || IsAsking(a.inbox))) {
      const uint8_t status[4] = {'{', static_cast<uint8_t>(s->role.load()),
                                 IdleState(s), '}'};
      s->world->Send(a.socket, 4, status, &error);
      CloseAsking(s, &a);
    } else if (error != 0 || a.have == 4 || ElapsedMsFromTo(a.since, now) > kAlivePeriodMs) {
      CloseAsking(s, &a);
    }
  }
}

// Held off: the partner's connection waits unanswered, as at a unit held
// up, until it gives up or the hold ends; one that asks is answered. A new
// one takes the place of the oldest.
void TakeHeld(RedundancyServer* s, Socket accepted, uint32_t now) {
  AskingPeer* place = &s->held[0];
  for (AskingPeer& h : s->held) {
    if (h.socket == kNoSocket) {
      place = &h;
      break;
    }
    if (static_cast<int32_t>(h.since - place->since) < 0) place = &h;
  }
  CloseAsking(s, place);
  place->socket = accepted;
  place->since = now;
}

void ServeHeld(RedundancyServer* s, uint32_t now) {
  const bool holding = s->partners_held_off.load();
  for (AskingPeer& h : s->held) {
    if (h.socket == kNoSocket) continue;
    uint8_t error = 0;
    if (holding) h.have += s->world->Receive(h.socket, static_cast<uint16_t>(4 - h.have), h.inbox + h.have, &error);
    if (holding && h.have == 4 && IsAsking(h.inbox)) {
      const uint8_t status[4] = {'{', static_cast<uint8_t>(s->role.load()),
                                 IdleState(s), '}'};
      s->world->Send(h.socket, 4, status, &error);
      CloseAsking(s, &h);
    } else if (!holding || error != 0 || ElapsedMsFromTo(h.since, now) > kIdleLinkTimeoutMs) {
      CloseAsking(s, &h);
    } else if (h.have == 4) {
      h.have = 0;  // a follower's word: not answered while held off
    }
  }
}

void AcceptPartners(RedundancyServer* s, uint32_t now) {
  for (int i = 0; i < kAcceptsPerPass && s->listener != kNoSocket; ++i) {
    const Socket accepted = s->world->Accept(s->listener);
    if (accepted == kNoSocket) return;
    const int link = LinkOfPeer(s, accepted);
    if (link < 0) {
      TakeAsking(s, accepted, now);
      continue;
    }
    if (s->partners_held_off.load()) {
      TakeHeld(s, accepted, now);
      continue;
    }
    // The partner keeps one connection a LAN: a new one from its address on
    // a LAN still linked here means it has given the old one up, whose
    // silence has not run out here yet. Closing the new one would keep the
    // partner off that LAN, and unanswered, until it has.
    if (s->link_state[link].socket != kNoSocket) DropPartnerLink(s, link);
    ServerLink& l = s->link_state[link];
    l.socket = accepted;
    l.last_message = now;
    s->links[link] = accepted;
    SendServerStatus(s, link, now);
  }
}

// What the link takes of the outbox now; false when the link went (a send
// error, or nothing taken for the link time-out).
bool Flush(RedundancyServer* s, ServerLink& l, uint32_t now) {
  while (!l.out.empty()) {
    Outbox::Piece& p = l.out.pieces.front();
    const size_t left = p.bytes->size() - p.at;
    uint8_t error = 0;
    const uint16_t sent = s->world->Send(l.socket, static_cast<uint16_t>(std::min<size_t>(left, kExchangePieceSize)),
                                         p.bytes->data() + p.at, &error);
    if (error != 0) return false;
    if (sent == 0) break;
    p.at += sent;
    l.out.last_progress = now;
    if (p.at == p.bytes->size()) l.out.pieces.pop_front();
  }
  if (l.out.empty()) {
    if (l.sending_code) {
      l.sending_code = false;
      s->sending_code = AnyLinkSendsCode(s);
    }
    return true;
  }
  return !(ElapsedMsFromTo(l.out.last_progress, now) > kLinkTimeoutMs);
}

void ServeLink(RedundancyServer* s, int link, uint32_t now) {
  ServerLink& l = s->link_state[link];
  if (l.socket == kNoSocket) return;
  if (!Flush(s, l, now)) {
    DropPartnerLink(s, link);
    return;
  }
  uint8_t error = 0;
  l.have += s->world->Receive(l.socket, static_cast<uint16_t>(4 - l.have), l.inbox + l.have, &error);
  if (error != 0) {
    DropPartnerLink(s, link);
    return;
  }
  if (l.have == 4) {
    l.have = 0;
    ServeMessage(s, link, l.inbox, now);
    // An asking unit's connection closes once it has its answer.
    if (!Flush(s, l, now) || (l.asking && l.out.empty())) DropPartnerLink(s, link);
    return;
  }
  // An exchange that went out whole is acknowledged within the link
  // time-out; so is a partner that runs an application heard.
  const bool awaited = l.exchange_sent && l.out.empty();
  const uint32_t since = awaited ? std::max(l.last_message, l.out.last_progress) : l.last_message;
  const uint32_t limit = s->partner_running || awaited ? kLinkTimeoutMs : kIdleLinkTimeoutMs;
  if (ElapsedMsFromTo(since, now) > limit) DropPartnerLink(s, link);
}

}  // namespace

bool IsExchangedTable(int table) {
  switch (table) {
    case kTableStatus: case kTablePrograms: case kTableLockFlags: case kTable8Bit: case kTable16Bit:
    case kTable32Bit: case kTable64Bit: case kTableTime: case kTableClassData: case kTableInstanceData:
    case kTableStringArea: case kTableSfcSteps: case kTableSfcTransitions: case kTableLibraryArea:
    case kTableRawArea: case kTableIoDrivers:
      return true;
    default:
      return false;
  }
}

RedundancyServer* OpenRedundancyServer(LayerWorld* world, RoleFeed* feed, LayerOwner* owner, uint16_t port) {
  auto* s = new RedundancyServer;
  s->world = world;
  s->feed = feed;
  s->owner = owner;
  s->listener = world->Listen(port, 2);
  if (s->listener == kNoSocket) {
    delete s;
    return nullptr;
  }
  s->port = world->LocalPort(s->listener);
  s->block_number = NumberServerForBlocks(s);
  InstallRedundancyServerBlockLink();
  world->Trace("S> Server running");
  return s;
}

void CloseRedundancyServer(RedundancyServer* s) {
  if (s == nullptr) return;
  for (int link = 0; link < 2; ++link) {
    if (s->link_state[link].socket != kNoSocket) s->world->Close(s->link_state[link].socket);
    s->link_state[link] = ServerLink{};
    s->links[link] = kNoSocket;
  }
  for (AskingPeer& a : s->asking) CloseAsking(s, &a);
  for (AskingPeer& h : s->held) CloseAsking(s, &h);
  if (s->listener != kNoSocket) s->world->Close(s->listener);
  s->data_pending = false;
  s->world->Trace("S> Server stopped");
  ReleaseExchangeData(s);
  ForgetServerNumber(s);
  delete s;
}

uint32_t ServerPass(RedundancyServer* s) {
  const uint32_t now = s->world->Now();
  if (s->reset_requested.exchange(false)) CarryOutReset(s);
  ServeHeld(s, now);
  KeepListening(s);
  AcceptPartners(s, now);
  ServeAsking(s, now);
  for (int link = 0; link < 2; ++link) ServeLink(s, link, now);
  return 1;
}

void ResetRedundancyServer(RedundancyServer* s) {
  if (s == nullptr) return;
  s->reset_of = s->attachments.load();
  s->reset_requested = true;
}

void HoldOffPartners(RedundancyServer* s, bool held_off) {
  if (s != nullptr) s->partners_held_off = held_off;
}

void SetServerRole(RedundancyServer* s, char role) {
  if (s != nullptr) s->role = role;
}

void MarkSwitchedToActive(RedundancyServer* s, uint32_t swap_time_ms) {
  if (s == nullptr) return;
  s->swap_time_ms = swap_time_ms;
  s->just_switched = true;
}

void NotifyCodeChanged(RedundancyServer* s) {
  if (s != nullptr && s->active_link.load() != -1) Raise(s, kRequestCodeChanged);
}

void SetServerHoldsNothing(RedundancyServer* s, bool nothing) {
  if (s != nullptr) s->holds_nothing = nothing;
}

void SetServerHandingOver(RedundancyServer* s, bool handing_over) {
  if (s != nullptr) s->handing_over = handing_over;
}

void SetServerAppRunning(RedundancyServer* s, bool running) {
  if (s == nullptr) return;
  s->app_running = running;
  if (!running) {
    s->swap_time_ms = 0;
    s->just_switched = false;
  }
}

bool HasPartner(const RedundancyServer* s) { return s != nullptr && s->active_link.load() != -1; }

bool IsPartnerRunning(const RedundancyServer* s) { return HasPartner(s) && s->partner_running.load(); }

bool TakeSwitchRequest(RedundancyServer* s) { return s != nullptr && Take(s, kRequestSwitchToPassive); }

void RaiseSwitchRequest(RedundancyServer* s) {
  if (s != nullptr) Raise(s, kRequestSwitchToPassive);
}

bool IsSendingCode(const RedundancyServer* s) { return s != nullptr && s->sending_code.load(); }

uint16_t ActiveLinkNumber(const RedundancyServer* s) {
  return s == nullptr ? 0 : static_cast<uint16_t>(s->active_link.load() + 1);
}

uint16_t RedundancyServerPort(const RedundancyServer* s) { return s == nullptr ? 0 : s->port; }

void AttachExchangeData(RedundancyServer* s, uint32_t exchange_size, Vmdb* vmdb) {
  if (s == nullptr || vmdb == nullptr || exchange_size < kVmdbDirectorySize) return;
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  s->sent_copy.assign(exchange_size, 0);
  s->cycle_copy.assign(exchange_size, 0);
  std::memcpy(s->sent_copy.data(), vmdb, kVmdbDirectorySize);
  uint64_t sum = 0;
  for (int i = 0; i < kVmdbTableCount; ++i) {
    const VmdbTable& table = vmdb->tables[i];
    const uint64_t span = VmdbTableSpan(table);
    s->table_offsets[i] = table.address;
    // A table that does not lie inside the block is not exchanged.
    const bool inside = uint64_t{table.address} + span <= exchange_size;
    s->table_sizes[i] = IsExchangedTable(i) && inside ? static_cast<uint32_t>(span) : 0;
    sum += s->table_sizes[i];
  }
  BindRedundancyBlocks(s, vmdb);
  ++s->attachments;
  s->send_timeouts = 0;
  s->full_transfer = true;
  WorldTrace(*s->world, "S> Exchange data = %lu bytes", static_cast<unsigned long>(sum));
}

void ReleaseExchangeData(RedundancyServer* s) {
  if (s == nullptr) return;
  // What was copied for the partner and not sent yet is no longer sent: the
  // application it came from has ended.
  s->data_pending = false;
  ForgetExchange(s);
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  s->sent_copy.shrink_to_fit();
  s->cycle_copy.shrink_to_fit();
  s->realtime_status = 0;
  s->extended_status = 0;
}

bool ExchangeCycleStart(RedundancyServer* s, Vmdb* vmdb, uint32_t now) {
  if (s == nullptr || vmdb == nullptr) return false;
  FeedStatusBlocks(s, vmdb);
  if (s->active_link.load() == -1 || s->data_pending.load() || !s->partner_running.load()) return false;
  // Never waits on the pass: a copy it cannot take now waits a cycle.
  std::unique_lock<std::mutex> hold(s->exchange_lock, std::try_to_lock);
  if (!hold.owns_lock() || s->sent_copy.empty()) return false;
  std::memcpy(s->cycle_copy.data(), vmdb, std::min<size_t>(s->cycle_copy.size(), VmdbSize(vmdb)));
  s->data_copied_at = now;
  s->data_pending = true;
  return true;
}

bool ExchangeDone(const RedundancyServer* s) {
  return s == nullptr || !s->data_pending.load() || s->active_link.load() == -1 || s->full_transfer.load();
}

void ExchangeTimedOut(RedundancyServer* s) {
  if (s == nullptr) return;
  ++s->send_timeouts;
  s->world->Trace("S> ALERT: timeout sending data!");
}

void ExchangeCycleEnded(RedundancyServer* s) {
  if (s != nullptr) s->just_switched = false;
}

bool QueueLastData(RedundancyServer* s, Vmdb* vmdb, uint32_t now) {
  if (s == nullptr || vmdb == nullptr || s->data_pending.load()) return false;
  std::lock_guard<std::mutex> copy(s->exchange_lock);
  if (s->sent_copy.empty()) return false;
  std::memcpy(s->cycle_copy.data(), vmdb, std::min<size_t>(s->cycle_copy.size(), VmdbSize(vmdb)));
  s->data_copied_at = now;
  s->data_pending = true;
  return true;
}

void SetCodeSnapshot(RedundancyServer* s, const BlockManager* blocks) {
  if (s == nullptr) return;
  const CodeBuffer& code = blocks->code;
  if (code.block == nullptr || code.size < 4) {
    ClearCodeSnapshot(s);
    return;
  }
  auto copy = std::make_shared<const std::vector<uint8_t>>(code.block, code.block + code.size);
  std::lock_guard<std::mutex> hold(s->snapshot.lock);
  s->snapshot.code = std::move(copy);
}

void ClearCodeSnapshot(RedundancyServer* s) {
  if (s == nullptr) return;
  std::lock_guard<std::mutex> hold(s->snapshot.lock);
  s->snapshot.code.reset();
}

uint32_t GetCodeCrc(RedundancyServer* s, uint32_t* size) {
  const auto code = s != nullptr ? CodeForTransfer(s) : nullptr;
  if (code == nullptr || code->size() < 4) {
    *size = 0;
    return kNoCodeCrc;
  }
  *size = static_cast<uint32_t>(code->size());
  return CrcOf(*code);
}

std::optional<std::string> AnswerRedundancyText(RedundancyServer* s, const std::string& query,
                                                const UnitForQuery& unit) {
  if (s == nullptr) return std::nullopt;
  if (query == "j8red?") {
    // Whether a partner is linked is read from the active link.
    return RedundancyStateText(
        UnitState{unit.active, unit.following, s->active_link.load() != -1, s->partner_running.load()});
  }
  return std::nullopt;
}

}  // namespace velmora
