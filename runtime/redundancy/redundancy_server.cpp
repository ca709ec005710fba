#include "redundancy/redundancy_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/engine_address.h"
#include "foundation/trace_print.h"
#include "redundancy/link_socket.h"
#include "redundancy/redundancy_timings.h"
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

struct ServerThreadState {
  uint32_t last_message[2];
  MessageBuffer inbox[2];
};

Socket& Current(RedundancyServer* s) { return s->links[s->current_link]; }

void ClearDataPending(RedundancyServer* s) {
  {
    std::lock_guard<std::mutex> hold(s->pending_lock);
    s->data_pending = false;
  }
  s->pending_cleared.notify_all();
}

void DropPartnerLink(RedundancyServer* s, ServerThreadState* t) {
  Socket& link = Current(s);
  if (link != kNoSocket) {
    LinkClose(link);
    link = kNoSocket;
  }
  t->inbox[s->current_link].have = 0;
  if (s->current_link == s->active_link.load()) {
    RedundancyTrace("S> Client lost");
    s->sending_code = false;
    s->partner_running = false;
    s->active_link = -1;
    ClearDataPending(s);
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

void SendServerStatus(RedundancyServer* s, ServerThreadState* t) {
  if (Current(s) == kNoSocket) return;
  uint8_t message[4] = {'{', static_cast<uint8_t>(s->role.load()), static_cast<uint8_t>(s->app_running ? 'R' : '0'),
                        '}'};
  if (s->current_link == s->active_link.load()) {
    if (s->code_changed && !s->sync_lan_changed) {
      RedundancyTrace("S> Notify client: App code has changed");
      message[2] = '3';
      s->code_changed = false;
    } else if (s->sync_lan_changed) {
      RedundancyTrace("S> Notify client: Sync LAN has changed");
      message[2] = 'S';
      s->sync_lan_changed = false;
    }
  }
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
    if (const uint8_t* block = CodeBlockLock(&blocks); block != nullptr && blocks.code.size >= 4) {
      code = std::make_shared<const std::vector<uint8_t>>(block, block + blocks.code.size);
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
    if (RedundancyElapsedMs(TickMs(), last_progress) > kLinkTimeoutMs) return false;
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

void SendExchangeData(RedundancyServer* s, ServerThreadState* t, const uint8_t* message) {
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  if (message[2] != 'R' || s->role.load() != 'M' || s->sent_copy.empty()) {
    ClearDataPending(s);
    return;
  }
  const uint8_t header[4] = {'{', 'M', 'D', '}'};
  uint8_t error = 0;
  LinkSend(Current(s), 4, header, &error);
  bool ok = error == 0;
  const bool full = s->full_transfer;
  for (int table = 0; table < kVmdbTableCount && ok; ++table) {
    const uint32_t base = s->table_offsets[table];
    for (uint32_t offset = 0; offset < s->table_sizes[table] && ok; offset += kExchangePieceSize) {
      const uint32_t piece = std::min(kExchangePieceSize, s->table_sizes[table] - offset);
      if (Current(s) == kNoSocket) {
        ok = false;
        break;
      }
      const uint8_t* now = s->cycle_copy.data() + base + offset;
      uint8_t* before = s->sent_copy.data() + base + offset;
      if (!full && std::memcmp(now, before, piece) == 0) continue;
      uint8_t record[9];
      record[0] = static_cast<uint8_t>(table);
      StoreBe32(record + 1, piece);
      StoreBe32(record + 5, offset);
      ok = SendWithTimeout(s, record, sizeof record) && SendWithTimeout(s, now, piece);
      if (Current(s) != kNoSocket) std::memcpy(before, now, piece);
    }
  }
  if (full && ok) RedundancyTrace("S> Complete app data sent to slave - system is ready");
  s->full_transfer = false;
  if (ok) ok = SendWithTimeout(s, &kExchangeEnd, 1);
  // The partner's next status message is its acknowledgement.
  MessageBuffer& ack = t->inbox[s->current_link];
  ack.have = 0;
  const uint32_t start = TickMs();
  while (ok) {
    if (Current(s) == kNoSocket) {
      ok = false;
      break;
    }
    error = 0;
    ack.have += LinkReceive(Current(s), static_cast<uint16_t>(4 - ack.have), ack.bytes + ack.have, &error);
    if (error != 0) ok = false;
    if (ack.have == 4) break;
    if (RedundancyElapsedMs(TickMs(), start) > kLinkTimeoutMs) ok = false;
    if (ok) SleepMs(1);
  }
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
  switch (message[2]) {
    case '1':
      ServeCodeCrc(s, t);
      return false;
    case '2':
      s->partner_running = false;
      s->full_transfer = true;
      SendCodeToPartner(s, t);
      return false;
    default:
      s->partner_running = message[2] == 'R';
      if (s->data_pending) SendExchangeData(s, t, message);
      return Current(s) != kNoSocket;
  }
}

void CarryOutReset(RedundancyServer* s, ServerThreadState* t) {
  if (!s->partner_running) return;
  const int8_t active = s->active_link.load();
  if (active != -1) {
    for (int link = 0; link < 2; ++link) {
      if (s->links[link] != kNoSocket) LinkClose(s->links[link]);
      s->links[link] = kNoSocket;
      t->inbox[link].have = 0;
    }
    RedundancyTrace("S> Client lost");
    s->sending_code = false;
    s->active_link = -1;
  }
  s->role = '?';
  s->code_changed = false;
  s->app_running = false;
  {
    std::lock_guard<std::mutex> hold(s->exchange_lock);
    s->sent_copy.clear();
    s->cycle_copy.clear();
    std::fill(std::begin(s->table_sizes), std::end(s->table_sizes), 0u);
    std::fill(std::begin(s->table_offsets), std::end(s->table_offsets), 0u);
  }
  ClearDataPending(s);
  s->partner_running = false;
  s->full_transfer = true;
}

uint32_t RedundancyServerThread(void* argument) {
  auto* s = static_cast<RedundancyServer*>(argument);
  ServerThreadState t{};
  RedundancyTrace("S> Server running");
  t.last_message[0] = t.last_message[1] = TickMs();
  while (s->thread_state.load() == 1) {
    if (s->reset_request.load()) {
      CarryOutReset(s, &t);
      s->reset_request = false;
    }
    if (Current(s) == kNoSocket) {
      const Socket accepted = LinkAccept(s->listener);
      if (accepted != kNoSocket) {
        const int link = LinkOfPeer(accepted);
        if (link < 0 || s->links[link] != kNoSocket) {
          LinkClose(accepted);
        } else {
          s->links[link] = accepted;
          s->current_link = static_cast<int8_t>(link);
          t.inbox[link].have = 0;
          OnPartnerAccepted(s, accepted);
          SendServerStatus(s, &t);
          t.last_message[link] = TickMs();
        }
      }
    }
    if (Current(s) != kNoSocket) {
      if (ServeClientMessage(s, &t)) {
        SendServerStatus(s, &t);
        t.last_message[s->current_link] = TickMs();
      } else {
        const uint32_t limit = s->partner_running ? kLinkTimeoutMs : kIdleLinkTimeoutMs;
        if (Current(s) != kNoSocket && RedundancyElapsedMs(TickMs(), t.last_message[s->current_link]) > limit) {
          DropPartnerLink(s, &t);
        }
      }
    }
    s->current_link = static_cast<int8_t>(1 - s->current_link);
    SleepMs(1);
  }
  RedundancyTrace("S> Server stopped");
  s->thread_state = 0;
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
  s->thread_state = 1;
  if (!StartJoinableThread(RedundancyServerThread, s, kPriorityTimeCritical, &s->thread)) {
    LinkClose(s->listener);
    delete s;
    return nullptr;
  }
  return s;
}

void CloseRedundancyServer(RedundancyServer* s) {
  if (s == nullptr) return;
  s->thread_state = 2;
  JoinThread(s->thread);
  for (Socket& link : s->links) {
    if (link != kNoSocket) LinkClose(link);
    link = kNoSocket;
  }
  LinkClose(s->listener);
  ReleaseExchangeData(s);
  delete s;
}

void ResetRedundancyServer(RedundancyServer* s) {
  if (s == nullptr) return;
  s->reset_request = true;
  const uint32_t start = TickMs();
  while (s->reset_request.load() && s->thread_state.load() == 1 &&
         RedundancyElapsedMs(TickMs(), start) <= kResetWaitMs) {
    SleepMs(1);
  }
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
  if (s != nullptr && s->active_link.load() != -1) s->code_changed = true;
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

bool TakeSwitchRequest(RedundancyServer* s) { return s != nullptr && s->switch_request.exchange(false); }

bool IsSendingCode(const RedundancyServer* s) { return s != nullptr && s->sending_code.load(); }

uint16_t ActiveLinkNumber(const RedundancyServer* s) {
  return s == nullptr ? 0 : static_cast<uint16_t>(s->active_link.load() + 1);
}

uint16_t RedundancyServerPort(const RedundancyServer* s) { return s == nullptr ? 0 : SocketLocalPort(s->listener); }

void AttachExchangeData(RedundancyServer* s, uint32_t exchange_size, const Vmdb* vmdb) {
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
  s->send_timeouts = 0;
  s->full_transfer = true;
  RedundancyTrace("S> Exchange data = %lu bytes", static_cast<unsigned long>(sum));
}

void ReleaseExchangeData(RedundancyServer* s) {
  if (s == nullptr) return;
  const uint32_t start = TickMs();
  while (s->active_link.load() != -1 && s->data_pending.load() && s->thread_state.load() == 1 &&
         RedundancyElapsedMs(TickMs(), start) <= kLinkTimeoutMs * 2) {
    SleepMs(1);
  }
  std::lock_guard<std::mutex> hold(s->exchange_lock);
  s->sent_copy.clear();
  s->cycle_copy.clear();
  s->sent_copy.shrink_to_fit();
  s->cycle_copy.shrink_to_fit();
}

void ExchangeCycleStart(RedundancyServer* s, const Vmdb* vmdb) {
  if (s == nullptr || vmdb == nullptr) return;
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

std::optional<std::string> AnswerRedundancyText(RedundancyServer* s, const std::string& query) {
  if (s == nullptr) return std::nullopt;
  const bool linked = s->active_link.load() != -1;
  if (query == "j8red?") return std::string("j8red=S;c=") + (!linked ? "0;" : s->partner_running ? "R;" : "U;");
  if (query == "j8red:PASSIVE") {
    if (!linked) return std::string("FAIL");
    s->switch_request = true;
    return std::string("j8red=C");
  }
  return std::nullopt;
}

}  // namespace velmora
