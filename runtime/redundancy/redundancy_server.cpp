#include "redundancy/redundancy_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/trace_print.h"
#include "redundancy/link_socket.h"
#include "redundancy/query_answer.h"
#include "redundancy/role_feed.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/server_blocks.h"
#include "supervisor/code_blocks.h"
#include "supervisor/runtime_config.h"
#include "vm/code_files.h"

namespace velmora {
namespace {

constexpr uint32_t kNoCodeCrc = 0xFFFFFFFFu;
constexpr uint32_t kResetWaitMs = 2000;

// Partial messages are collected per link, so a message that arrives in two
// pieces is not lost and the stream stays in step.
struct MessageBuffer {
  uint8_t bytes[4];
  uint32_t have = 0;
};

// A connection from an address that is neither LAN's partner address: no
// link, but it may be a unit asking what this one is (partner_asking.h),
// which speaks first with "{SA}" within an alive period (the addresses may
// not have moved with the roles).
struct AskingPeer {
  Socket socket = kNoSocket;
  uint32_t since = 0;
  MessageBuffer inbox;
};
constexpr int kAskingPeers = 4;

struct ServerThreadState {
  uint32_t last_message[2];
  MessageBuffer inbox[2];
  AskingPeer asking[kAskingPeers];
};

Socket Current(const RedundancyServer* s) { return s->links[s->current_link].load(); }

void CloseLinkSocket(RedundancyServer* s, int link) {
  const Socket socket = s->links[link].exchange(kNoSocket);
  if (socket != kNoSocket) LinkClose(socket);
}

// Requests: raised by one thread, taken once by another.
void Raise(RedundancyServer* s, ServerRequest request) { s->requests.fetch_or(request); }
bool Take(RedundancyServer* s, ServerRequest request) { return (s->requests.fetch_and(~request) & request) != 0; }
bool Raised(const RedundancyServer* s, ServerRequest request) { return (s->requests.load() & request) != 0; }

void ClearDataPending(RedundancyServer* s) {
  {
    std::lock_guard<std::mutex> hold(s->pending_lock);
    s->data_pending = false;
  }
  s->pending_cleared.notify_all();
}

ServerControl Control(RedundancyServer* s) {
  std::lock_guard<std::mutex> hold(s->control_lock);
  return s->control;
}

void SetControl(RedundancyServer* s, ServerControl control) {
  {
    std::lock_guard<std::mutex> hold(s->control_lock);
    s->control = control;
  }
  s->control_changed.notify_all();
}

// A reset carried out: running again, unless the stop was asked for
// meanwhile (a reset's waiter gives up after a bound, and the close may
// follow at once).
void EndReset(RedundancyServer* s) {
  {
    std::lock_guard<std::mutex> hold(s->control_lock);
    if (s->control == ServerControl::kResetRequested) s->control = ServerControl::kRunning;
  }
  s->control_changed.notify_all();
}

void DropPartnerLink(RedundancyServer* s, ServerThreadState* t) {
  CloseLinkSocket(s, s->current_link);
  t->inbox[s->current_link].have = 0;
  if (s->current_link == s->active_link.load()) {
    s->sending_code = false;
    s->partner_running = false;
    s->active_link = -1;
    ClearDataPending(s);
    // Told once the loss is in the record, so whoever reads the trace finds
    // the partner gone.
    RedundancyTrace("S> Client lost");
  }
}

int LinkOfPeer(Socket socket) {
  const uint32_t peer = SocketPeerAddress(socket);
  for (int lan = 1; lan <= 2; ++lan) {
    uint32_t setting[2] = {0, 0};
    GetLanSetting(lan, setting);
    if (peer != 0 && peer == NextLanAddress(setting[0])) return lan - 1;
  }
  return -1;
}

// The state character of the status: a pending sync-LAN change goes before a
// code change, each told once and on the active link only.
uint8_t StatusState(RedundancyServer* s) {
  if (s->current_link == s->active_link.load()) {
    if (Raised(s, kRequestCodeChanged) && !Raised(s, kRequestSyncLanChange)) {
      Take(s, kRequestCodeChanged);
      RedundancyTrace("S> Notify client: App code has changed");
      return '3';
    }
    if (Take(s, kRequestSyncLanChange)) {
      RedundancyTrace("S> Notify client: Sync LAN has changed");
      return 'S';
    }
  }
  return s->app_running ? 'R' : '0';
}

void SendServerStatus(RedundancyServer* s, ServerThreadState* t) {
  if (Current(s) == kNoSocket) return;
  const uint8_t message[4] = {'{', static_cast<uint8_t>(s->role.load()), StatusState(s), '}'};
  uint8_t error = 0;
  LinkSend(Current(s), 4, message, &error);
  if (error != 0) DropPartnerLink(s, t);
}

void OnPartnerAccepted(RedundancyServer* s, Socket socket) {
  LinkNop(socket);
  if (s->active_link.load() != -1) return;
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  std::fill(s->sent_copy.begin(), s->sent_copy.end(), 0);
  s->full_transfer = true;
  RedundancyTrace("S> Client here");
}

// The code to send: the snapshot, else the stored file checked.
std::shared_ptr<const std::vector<uint8_t>> CodeForTransfer(RedundancyServer* s) {
  if (s != nullptr) {
    std::lock_guard<std::mutex> hold(s->snapshot.lock);
    if (s->snapshot.code) return s->snapshot.code;
  }
  BlockManager blocks{};
  InitBlockManager(&blocks, 0);
  std::shared_ptr<const std::vector<uint8_t>> code;
  if (CodeBlockLoad(&blocks) == 0) {
    if (const uint8_t* block = CodeBlockLock(&blocks); block != nullptr) {
      if (blocks.code.size >= 4) code = std::make_shared<const std::vector<uint8_t>>(block, block + blocks.code.size);
      // A locked block is not freed.
      CodeBlockUnlock(&blocks);
    }
  }
  ReleaseBlockManager(&blocks);
  return code;
}

// The code file's CRC: its last four bytes, low byte first.
uint32_t CrcOf(const std::vector<uint8_t>& code) { return LoadU32(code.data() + code.size() - 4); }

void ServeCodeCrc(RedundancyServer* s, ServerThreadState* t) {
  uint32_t size = 0;
  const uint32_t crc = GetCodeCrc(s, &size);
  RedundancyTrace("S> Serve code CRC=%08lX - size=%lu", static_cast<unsigned long>(crc),
                  static_cast<unsigned long>(size));
  uint8_t answer[12] = {'{', static_cast<uint8_t>(s->role.load()), '1', '}'};
  StoreBe32(answer + 4, crc);
  StoreBe32(answer + 8, size);
  uint8_t error = 0;
  LinkSend(Current(s), sizeof answer, answer, &error);
  if (error != 0) DropPartnerLink(s, t);
}

// Sends until done; a link that goes or takes nothing for the link time-out
// is an error.
bool SendWithTimeout(RedundancyServer* s, const uint8_t* data, uint32_t length) {
  uint32_t last_progress = TickMs();
  while (length != 0) {
    if (Current(s) == kNoSocket) return false;
    if (ElapsedMsFromTo(last_progress, TickMs()) > kLinkTimeoutMs) return false;
    uint8_t error = 0;
    const uint16_t sent =
        LinkSend(Current(s), static_cast<uint16_t>(std::min(length, kExchangePieceSize)), data, &error);
    if (error != 0) return false;
    if (sent > 0) {
      data += sent;
      length -= sent;
      last_progress = TickMs();
    } else {
      SleepMs(0);
    }
  }
  return true;
}

void SendCodeToPartner(RedundancyServer* s, ServerThreadState* t) {
  s->sending_code = true;
  RedundancyTrace("S> Send app code to slave");
  const auto code = CodeForTransfer(s);
  // A transfer that makes no progress for the link time-out ends.
  const bool sent = code == nullptr || SendWithTimeout(s, code->data(), static_cast<uint32_t>(code->size()));
  if (!sent) DropPartnerLink(s, t);
  s->sending_code = false;
}

// The partner's next status message is its acknowledgement of an exchange.
bool AwaitAcknowledgement(RedundancyServer* s, MessageBuffer* ack) {
  ack->have = 0;
  const uint32_t start = TickMs();
  for (;;) {
    if (Current(s) == kNoSocket) return false;
    uint8_t error = 0;
    ack->have += LinkReceive(Current(s), static_cast<uint16_t>(4 - ack->have), ack->bytes + ack->have, &error);
    if (error != 0) return false;
    if (ack->have == 4) {
      ++s->partner_messages;
      return true;
    }
    if (ElapsedMsFromTo(start, TickMs()) > kLinkTimeoutMs) return false;
    SleepMs(1);
  }
}

// The changed pieces of every exchanged table (all of them on a full
// transfer), each as a record; false on an error.
bool SendChangedPieces(RedundancyServer* s, bool full) {
  for (int table = 0; table < kVmdbTableCount; ++table) {
    const uint32_t base = s->table_offsets[table];
    for (uint32_t offset = 0; offset < s->table_sizes[table]; offset += kExchangePieceSize) {
      const uint32_t piece = std::min(kExchangePieceSize, s->table_sizes[table] - offset);
      if (Current(s) == kNoSocket) return false;
      const uint8_t* now = s->cycle_copy.data() + base + offset;
      uint8_t* before = s->sent_copy.data() + base + offset;
      if (!full && std::memcmp(now, before, piece) == 0) continue;
      uint8_t record[9];
      record[0] = static_cast<uint8_t>(table);
      StoreBe32(record + 1, piece);
      StoreBe32(record + 5, offset);
      const bool ok = SendWithTimeout(s, record, sizeof record) && SendWithTimeout(s, now, piece);
      if (Current(s) != kNoSocket) std::memcpy(before, now, piece);
      if (!ok) return false;
    }
  }
  return true;
}

void SendExchangeData(RedundancyServer* s, ServerThreadState* t, const uint8_t* message) {
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  if (message[2] != 'R' || s->role.load() != 'M' || s->sent_copy.empty()) {
    ClearDataPending(s);
    return;
  }
  const uint8_t header[4] = {'{', 'M', 'D', '}'};
  uint8_t error = 0;
  LinkSend(Current(s), 4, header, &error);
  const bool full = s->full_transfer;
  bool ok = error == 0 && SendChangedPieces(s, full);
  if (full && ok) RedundancyTrace("S> Complete app data sent to slave - system is ready");
  s->full_transfer = false;
  ok = ok && SendWithTimeout(s, &kExchangeEnd, 1);
  MessageBuffer& ack = t->inbox[s->current_link];
  ok = ok && AwaitAcknowledgement(s, &ack);
  ack.have = 0;
  if (!ok) DropPartnerLink(s, t);
  ClearDataPending(s);
}

// True when the partner's message is to be answered with a status.
bool ServeClientMessage(RedundancyServer* s, ServerThreadState* t) {
  MessageBuffer& in = t->inbox[s->current_link];
  uint8_t error = 0;
  in.have += LinkReceive(Current(s), static_cast<uint16_t>(4 - in.have), in.bytes + in.have, &error);
  if (error != 0) {
    DropPartnerLink(s, t);
    return false;
  }
  if (in.have < 4) return false;
  in.have = 0;
  const uint8_t* message = in.bytes;
  if (message[2] == 'A') return true;
  s->active_link = s->current_link;
  ++s->partner_messages;
  switch (message[2]) {
    case '1':
      ServeCodeCrc(s, t);
      return false;
    case '2':
      s->partner_running = false;
      s->full_transfer = true;
      SendCodeToPartner(s, t);
      return false;
    default: {
      // A partner that has just prepared its copy of the application built
      // it from the code alone: it needs every table, not the changes.
      const bool prepared = message[2] == 'R';
      if (prepared && !s->partner_running.exchange(true)) s->full_transfer = true;
      s->partner_running = prepared;
      // Only a status: the requests for the code are no word on the copy.
      PostSeen(Seen::kPartnerFollows, 0, prepared ? 1 : 0);
      if (s->data_pending) SendExchangeData(s, t, message);
      return Current(s) != kNoSocket;
    }
  }
}

void ForgetExchange(RedundancyServer* s) {
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  s->sent_copy.clear();
  s->cycle_copy.clear();
  std::fill(std::begin(s->table_sizes), std::end(s->table_sizes), 0u);
  std::fill(std::begin(s->table_offsets), std::end(s->table_offsets), 0u);
}

void CarryOutReset(RedundancyServer* s, ServerThreadState* t) {
  if (!s->partner_running) return;
  if (s->active_link.load() != -1) {
    for (int link = 0; link < 2; ++link) {
      CloseLinkSocket(s, link);
      t->inbox[link].have = 0;
    }
    RedundancyTrace("S> Client lost");
    s->sending_code = false;
    s->active_link = -1;
  }
  s->role = '?';
  Take(s, kRequestCodeChanged);
  s->app_running = false;
  ForgetExchange(s);
  ClearDataPending(s);
  s->partner_running = false;
  s->full_transfer = true;
}

// The listening socket follows the hold: closed while partners are held
// off (a connect is refused, as by a unit that is gone), opened again on the
// same port once they are not, or when it was lost.
void KeepListening(RedundancyServer* s) {
  if (s->partners_held_off.load()) {
    if (s->listener != kNoSocket) LinkClose(s->listener);
    s->listener = kNoSocket;
    return;
  }
  if (s->listener != kNoSocket) return;
  if (LinkListen(s->port, 2, &s->listener) == 0) {
    s->listen_failure_traced = false;
  } else if (!s->listen_failure_traced) {
    RedundancyTrace("S> Cannot listen on port %u again", static_cast<unsigned>(s->port));
    s->listen_failure_traced = true;
  }
}

void CloseAsking(AskingPeer* a) {
  if (a->socket != kNoSocket) LinkClose(a->socket);
  a->socket = kNoSocket;
  a->inbox.have = 0;
}

void CloseAllAsking(ServerThreadState* t) {
  for (AskingPeer& a : t->asking) CloseAsking(&a);
}

// Taken for an answer to an alive message, or closed when every place is taken.
void TakeAsking(ServerThreadState* t, Socket accepted) {
  for (AskingPeer& a : t->asking) {
    if (a.socket != kNoSocket) continue;
    a.socket = accepted;
    a.since = TickMs();
    a.inbox.have = 0;
    return;
  }
  LinkClose(accepted);
}

// A unit that asks is told this unit's status, and every such connection
// closes again: a stranger never becomes a link.
void ServeAsking(RedundancyServer* s, ServerThreadState* t) {
  for (AskingPeer& a : t->asking) {
    if (a.socket == kNoSocket) continue;
    uint8_t error = 0;
    a.inbox.have += LinkReceive(a.socket, static_cast<uint16_t>(4 - a.inbox.have), a.inbox.bytes + a.inbox.have, &error);
    if (a.inbox.have == 4 && std::memcmp(a.inbox.bytes, "{SA}", 4) == 0) {
      const uint8_t status[4] = {'{', static_cast<uint8_t>(s->role.load()),
                                 static_cast<uint8_t>(s->app_running ? 'R' : '0'), '}'};
      LinkSend(a.socket, 4, status, &error);
      CloseAsking(&a);
    } else if (error != 0 || a.inbox.have == 4 || ElapsedMsFromTo(a.since, TickMs()) > kAlivePeriodMs) {
      CloseAsking(&a);
    }
  }
}

void AcceptPartner(RedundancyServer* s, ServerThreadState* t) {
  if (s->listener == kNoSocket) return;
  const Socket accepted = LinkAccept(s->listener);
  if (accepted == kNoSocket) return;
  const int link = LinkOfPeer(accepted);
  if (link < 0) {
    TakeAsking(t, accepted);
    return;
  }
  s->current_link = static_cast<int8_t>(link);
  // The partner keeps one connection a LAN: a new one from its address on a
  // LAN still linked here means it has given the old one up, whose silence
  // has not run out here yet. Closing the new one would keep the partner off
  // that LAN, and unanswered, until it has.
  if (s->links[link].load() != kNoSocket) DropPartnerLink(s, t);
  s->links[link] = accepted;
  t->inbox[link].have = 0;
  OnPartnerAccepted(s, accepted);
  SendServerStatus(s, t);
  t->last_message[link] = TickMs();
}

void ServeCurrentLink(RedundancyServer* s, ServerThreadState* t) {
  if (ServeClientMessage(s, t)) {
    SendServerStatus(s, t);
    t->last_message[s->current_link] = TickMs();
    return;
  }
  const uint32_t limit = s->partner_running ? kLinkTimeoutMs : kIdleLinkTimeoutMs;
  if (Current(s) != kNoSocket && ElapsedMsFromTo(t->last_message[s->current_link], TickMs()) > limit) {
    DropPartnerLink(s, t);
  }
}

uint32_t RedundancyServerThread(void* argument) {
  auto* s = static_cast<RedundancyServer*>(argument);
  ServerThreadState t{};
  RedundancyTrace("S> Server running");
  t.last_message[0] = t.last_message[1] = TickMs();
  for (ServerControl control = Control(s); control != ServerControl::kStopRequested; control = Control(s)) {
    if (control == ServerControl::kResetRequested) {
      CarryOutReset(s, &t);
      EndReset(s);
    }
    KeepListening(s);
    if (Current(s) == kNoSocket) AcceptPartner(s, &t);
    ServeAsking(s, &t);
    if (Current(s) != kNoSocket) ServeCurrentLink(s, &t);
    s->current_link = static_cast<int8_t>(1 - s->current_link);
    SleepMs(1);
  }
  CloseAllAsking(&t);
  RedundancyTrace("S> Server stopped");
  // Nothing goes out any more: whoever waits for the data stops waiting.
  ClearDataPending(s);
  SetControl(s, ServerControl::kStopped);
  return 0;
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

RedundancyServer* OpenRedundancyServer(uint32_t, uint16_t port) {
  auto* s = new RedundancyServer;
  if (LinkListen(port, 2, &s->listener) != 0) {
    delete s;
    return nullptr;
  }
  s->port = SocketLocalPort(s->listener);
  s->block_number = NumberServerForBlocks(s);
  InstallRedundancyServerBlockLink();
  s->control = ServerControl::kRunning;
  if (!StartJoinableThread(RedundancyServerThread, s, kPriorityTimeCritical, &s->thread)) {
    ForgetServerNumber(s);
    LinkClose(s->listener);
    delete s;
    return nullptr;
  }
  return s;
}

void CloseRedundancyServer(RedundancyServer* s) {
  if (s == nullptr) return;
  SetControl(s, ServerControl::kStopRequested);
  JoinThread(s->thread);
  for (int link = 0; link < 2; ++link) CloseLinkSocket(s, link);
  if (s->listener != kNoSocket) LinkClose(s->listener);
  ReleaseExchangeData(s);
  ForgetServerNumber(s);
  delete s;
}

void ResetRedundancyServer(RedundancyServer* s) {
  if (s == nullptr) return;
  std::unique_lock<std::mutex> hold(s->control_lock);
  if (s->control != ServerControl::kRunning) return;
  s->control = ServerControl::kResetRequested;
  s->control_changed.wait_for(hold, std::chrono::milliseconds(kResetWaitMs),
                              [s] { return s->control != ServerControl::kResetRequested; });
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
  {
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
    s->send_timeouts = 0;
    s->full_transfer = true;
    RedundancyTrace("S> Exchange data = %lu bytes", static_cast<unsigned long>(sum));
  }
}

void ReleaseExchangeData(RedundancyServer* s) {
  if (s == nullptr) return;
  {
    // The copy being sent goes out first (or the link or the thread ends).
    std::unique_lock<std::mutex> hold(s->pending_lock);
    s->pending_cleared.wait_for(hold, std::chrono::milliseconds(2 * kLinkTimeoutMs),
                                [s] { return !s->data_pending.load() || s->active_link.load() == -1; });
  }
  ForgetExchange(s);
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  s->sent_copy.shrink_to_fit();
  s->cycle_copy.shrink_to_fit();
  s->realtime_status = 0;
  s->extended_status = 0;
}

void ExchangeCycleStart(RedundancyServer* s, Vmdb* vmdb) {
  if (s == nullptr || vmdb == nullptr) return;
  FeedStatusBlocks(s, vmdb);
  if (s->active_link.load() == -1 || s->data_pending.load() || !s->partner_running.load()) return;
  // Never waits on the server thread: a copy it cannot take now waits a cycle.
  std::unique_lock<std::mutex> hold(s->exchange_lock, std::try_to_lock);
  if (!hold.owns_lock() || s->sent_copy.empty()) return;
  std::memcpy(s->cycle_copy.data(), vmdb, std::min<size_t>(s->cycle_copy.size(), VmdbSize(vmdb)));
  s->data_pending = true;
}

void ExchangeCycleEnd(RedundancyServer* s) {
  if (s == nullptr) return;
  s->just_switched = false;
  if (s->full_transfer.load()) return;
  // Woken as soon as the data went out or the link went, at most the cycle
  // send wait.
  std::unique_lock<std::mutex> hold(s->pending_lock);
  s->pending_cleared.wait_for(hold, std::chrono::milliseconds(kCycleSendWaitMs),
                              [s] { return !s->data_pending.load() || s->active_link.load() == -1; });
  hold.unlock();
  if (s->data_pending.load()) {
    ++s->send_timeouts;
    RedundancyTrace("S> ALERT: timeout sending data!");
  }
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
  const auto code = CodeForTransfer(s);
  if (code == nullptr) {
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
    // Whether a partner is linked is read from the active link: the link the
    // server thread serves changes every turn.
    return RedundancyStateText(
        UnitState{unit.active, unit.following, s->active_link.load() != -1, s->partner_running.load()});
  }
  return std::nullopt;
}

bool PartnerAnswersNow(RedundancyServer* s, uint32_t wait_ms) {
  if (!IsPartnerRunning(s)) return false;
  const uint32_t before = s->partner_messages.load();
  const uint32_t start = TickMs();
  while (s->partner_messages.load() == before) {
    if (!IsPartnerRunning(s) || ElapsedMsFromTo(start, TickMs()) > wait_ms) return false;
    SleepMs(1);
  }
  return IsPartnerRunning(s);
}

bool SendLastData(RedundancyServer* s, Vmdb* vmdb) {
  if (s == nullptr || vmdb == nullptr) return false;
  // The copy goes out with the partner's next status and is acknowledged by
  // the one after; a partner that stays silent is dropped by the server
  // thread after the link time-out, which ends the wait as well.
  const auto bound = std::chrono::milliseconds(4 * kLinkTimeoutMs);
  const auto sent_or_gone = [s] { return !s->data_pending.load() || s->active_link.load() == -1; };
  std::unique_lock<std::mutex> pending(s->pending_lock);
  if (!s->pending_cleared.wait_for(pending, bound, sent_or_gone) || !IsPartnerRunning(s)) return false;
  pending.unlock();  // the lock order: exchange_lock first
  {
    std::lock_guard<std::mutex> copy(s->exchange_lock);
    if (s->sent_copy.empty()) return false;
    std::memcpy(s->cycle_copy.data(), vmdb, std::min<size_t>(s->cycle_copy.size(), VmdbSize(vmdb)));
    s->data_pending = true;
  }
  pending.lock();
  return s->pending_cleared.wait_for(pending, bound, sent_or_gone) && !s->data_pending.load() && IsPartnerRunning(s);
}

}  // namespace velmora
