#include "redundancy/redundancy_follower.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/io_driver_table.h"
#include "foundation/os_thread.h"
#include "foundation/transfer_limit.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "redundancy/alive_tcp.h"
#include "redundancy/follower_reaction.h"
#include "redundancy/lan_address.h"
#include "redundancy/link_socket.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/role_machine.h"
#include "services/network_services.h"
#include "supervisor/application_hand_over.h"
#include "supervisor/code_blocks.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_main.h"
#include "vm/block_registry.h"
#include "vm/code_files.h"
#include "vm/handle_table.h"
#include "vm/retain_layout.h"
#include "vm/running_timers.h"

namespace velmora {
namespace {

void SendStatus(Socket s, bool partner_running) {
  uint8_t error = 0;
  LinkSend(s, 4, partner_running ? "{SR}" : "{S0}", &error);
}

// Exactly n bytes; an error or the follower time-out without progress fails.
bool ReceiveWithTimeout(Socket s, uint8_t* out, uint32_t n) {
  uint32_t last = TickMs();
  while (n != 0) {
    if (ElapsedMsFromTo(last, TickMs()) > kFollowerTimeoutMs) return false;
    uint8_t error = 0;
    const uint16_t got = LinkReceive(s, static_cast<uint16_t>(std::min(n, kExchangePieceSize)), out, &error);
    if (error != 0) return false;
    if (got > 0) {
      out += got;
      n -= got;
      last = TickMs();
    } else {
      SleepMs(0);
    }
  }
  return true;
}

bool SocketReader(void* context, uint8_t* out, uint32_t n) {
  return ReceiveWithTimeout(*static_cast<Socket*>(context), out, n);
}

// Gathers one whole message of the partner's server; true once its four
// bytes are there. A link the alive thread read before (the idle one, now
// followed) may begin inside a message whose start it took: every message
// begins with '{', which no other byte of one is, so the bytes before it are
// dropped and the reading is back in step.
bool GatherServerMessage(Socket s, uint8_t message[4], uint32_t* have, uint8_t* error) {
  *have += LinkReceive(s, static_cast<uint16_t>(4 - *have), message + *have, error);
  uint32_t start = 0;
  while (start < *have && message[start] != '{') ++start;
  if (start != 0) {
    std::memmove(message, message + start, *have - start);
    *have -= start;
  }
  return *have == 4;
}

// True when the stored "j8.cod" is the partner's code afterwards: equal
// CRCs, or the partner's code loaded whole and saved (*loaded then).
bool SyncCodeFromPartner(Socket s, const std::atomic<bool>& stop, bool* loaded) {
  *loaded = false;
  uint8_t error = 0;
  LinkSend(s, 4, "{S1}", &error);
  // The server's statuses sent before its answer (the one of its accept, the
  // answers to the alive thread's "{SA}" while this link was the idle one)
  // are still on the link: read past them to the answer's "{x1}". Read as the
  // answer, they shifted the CRC and the size by one message.
  uint8_t answer[12];
  uint32_t have = 0;
  const uint32_t start = TickMs();
  for (;;) {
    if (GatherServerMessage(s, answer, &have, &error)) {
      if (answer[2] == '1') break;
      have = 0;
    } else if (error == 0) {
      SleepMs(10);
    }
    if (error != 0 || stop.load() || ElapsedMsFromTo(start, TickMs()) > kFollowerTimeoutMs) return false;
  }
  if (!ReceiveWithTimeout(s, answer + 4, 8)) return false;
  const uint32_t master_crc = LoadBe32(answer + 4);
  const uint32_t master_size = LoadBe32(answer + 8);
  uint32_t local_size = 0;
  const uint32_t local_crc = GetCodeCrc(nullptr, &local_size);
  RedundancyTrace("C> Check CRCs: Local=%08lX - Master=%08lX (size=%lu)", static_cast<unsigned long>(local_crc),
                  static_cast<unsigned long>(master_crc), static_cast<unsigned long>(master_size));
  if (local_crc == master_crc) {
    RedundancyTrace("C> App code is up to date");
    return true;
  }
  if (master_size == 0) {
    RedundancyTrace("C> No code available from master");
    return false;
  }
  if (master_size > TransferSizeLimit()) {
    RedundancyTrace("C> ERROR: Cannot allocate memory for code");
    return false;
  }
  std::vector<uint8_t> code(master_size);
  LinkSend(s, 4, "{S2}", &error);
  if (error != 0 || !ReceiveWithTimeout(s, code.data(), master_size)) return false;
  RedundancyTrace("C> App code loaded from master");
  // Saved only when whole and its CRC checks, and then by write-aside and
  // rename: a broken or damaged transfer leaves the stored code as it was.
  CodeBuffer buffer{};
  buffer.kind = kCodeBufferApplication;
  bool saved = CodeCrcValid(code.data(), master_size) && CreateCodeBuffer(&buffer, master_size) == 0;
  if (saved) {
    std::memcpy(buffer.block, code.data(), master_size);
    saved = SaveCodeFile(&buffer) == 0;
    FreeCodeBuffer(&buffer);
  }
  if (!saved) RedundancyTrace("C> ERROR: Cannot save memory for code");
  *loaded = saved;
  return saved;
}

// The code is checked against the partner's at every connection and change;
// a check that did not end in step (a transfer broken by a switch, a code
// file that would not load) is tried again before a copy is prepared, at
// most once a follower time-out: a copy is only ever built from the
// partner's own code.
// True when the code changed (it was loaded from the partner).
bool SyncCode(RedundancyClient* c, Socket s) {
  c->last_code_check = TickMs();
  bool loaded = false;
  c->code_in_step = SyncCodeFromPartner(s, c->stop, &loaded);
  return loaded;
}

bool CodeReadyForCopy(RedundancyClient* c, Socket s) {
  if (!c->code_in_step && ElapsedMsFromTo(c->last_code_check, TickMs()) > kFollowerTimeoutMs) SyncCode(c, s);
  return c->code_in_step;
}

// The copy goes with what its preparation opened, in the order a stop closes
// it; the role machine is told.
void ReleaseFollowerApplication(RedundancyClient* c) {
  if (c->copy == nullptr) return;
  RedundancyTrace("C> App memory released");
  c->gateway.prepared_key = 0;
  if (c->prepared != nullptr) {
    NetworkServices& net = Network();
    if (c->event_server != nullptr) net.StopVariableEvents(c->prepared, c->event_server);
    net.CloseModbusClients(c->prepared);
    BeforeReleaseHook(c->prepared);
    ExitBlocks(c->prepared);
    LibraryHookClose(c->prepared);
    ReleaseAllHandles(c->prepared);
  }
  c->copy.reset();
  c->prepared = nullptr;
  c->bound_code = nullptr;
  c->copy_filled = false;
  PostSeen(Seen::kCopyReleased);
}

// The copy is built in a block manager of its own from the stored code, which
// is the partner's, and is the follower's until it is taken or released.
bool AllocateFollowerApplication(RedundancyClient* c) {
  BlockManager* blocks = &c->copy->blocks;
  uint8_t* code = CodeBlockLock(blocks);
  if (code == nullptr) {
    RedundancyTrace("C> ERROR: Cannot link to application code");
    return false;
  }
  if (c->bound_code == nullptr) c->bound_code = code;
  const CodeImage image{code, blocks->code.size};
  VmdbTable directory[kVmdbTableCount]{};
  bool ok = SizeVmdbDirectory(image, directory) == 0;
  if (!ok) RedundancyTrace("C> ERROR: Cannot get application size");
  if (ok) {
    const uint32_t size = ComputeVmdbSize(directory);
    ok = size != 0 && DataBlockCreate(blocks, size) == 0;
    if (!ok) RedundancyTrace("C> ERROR: Cannot allocate application data");
    if (ok) {
      c->prepared = DataBlockLock(blocks);
      ok = c->prepared != nullptr;
      if (!ok) {
        RedundancyTrace("C> ERROR: Cannot link to application data");
        DataBlockFree(blocks);
      } else {
        std::memcpy(c->prepared->tables, directory, sizeof directory);
        ok = AssignVmdbAddresses(c->prepared, VmdbSize(c->prepared));
        RedundancyTrace("C> App memory allocated: %lu bytes", static_cast<unsigned long>(size));
      }
    }
  }
  if (ok) ok = BuildVmdb(image, c->prepared, false, false) == 0;
  if (ok) {
    CheckRetainFits(c->prepared, nullptr);
    ok = Network().OpenModbusClients(c->prepared) == 0;
  }
  if (ok && c->event_server != nullptr) ok = Network().ProducePublicVariables(image, c->prepared, c->event_server) == 0;
  CodeBlockUnlock(blocks);
  return ok;
}

void PrepareFollowerApplication(RedundancyClient* c) {
  c->copy = std::make_unique<OwnedApplication>();
  if (CodeBlockLoad(&c->copy->blocks) != 0) {
    RedundancyTrace("C> ERROR: Cannot load application code");
    c->code_in_step = false;
    c->copy.reset();
    return;
  }
  if (!AllocateFollowerApplication(c)) {
    // Released as a prepared copy is: whatever its building opened goes.
    PostSeen(Seen::kCopyPrepared);
    ReleaseFollowerApplication(c);
    return;
  }
  RedundancyTrace("C> Master is running an application!");
  c->partner_running = true;
  c->copy_filled = false;
  const VmdbAppInfo* info = GetVmdbAppInfo(c->prepared);
  c->gateway.prepared_key = info != nullptr ? info->extension_word1 : 0;
  PostSeen(Seen::kCopyPrepared);
}

void OnPartnerStopped(RedundancyClient* c) {
  RedundancyTrace("C> Master has stopped the application (asked by debugger)!");
  ReleaseFollowerApplication(c);
  c->bound_code = nullptr;
  c->partner_running = false;
}

// The gateway reaches the partner's workbench port on the LAN the follower
// uses: the partner owns that LAN's configured address.
void StartGatewayOnCurrentLink(RedundancyClient* c) {
  char address[16] = {};
  FormatLanAddress(CurrentLinkNumber(c->alive), address, sizeof address, false);
  StartGateway(&c->gateway, address, GetActiveWorkbenchPort());
}

// A message of the partner's server, and whether the connection stays.
enum class MessageOutcome { kKeep, kLinkUntrusted };

// Acts on the server's message as the follower's reaction says, and answers
// it with this unit's status; after a data exchange that answer is the
// acknowledgement the server waits for.
MessageOutcome OnServerMessage(RedundancyClient* c, Socket s, const uint8_t* message) {
  const FollowerReaction r = ReactToServerMessage(message, c->partner_running, c->prepared != nullptr);
  if (r.partner_stopped) OnPartnerStopped(c);
  if (r.check_code) SyncCode(c, s);
  // The records of an exchange that came after the copy went (the server
  // sent them on this unit's last status) are read past, so that the next
  // message is read from its start.
  if (r.skip_data && !SkipExchangeRecords(SocketReader, &s)) return MessageOutcome::kLinkUntrusted;
  if (r.take_data) {
    c->swap_start = TickMs();
    // A record outside the exchanged tables: this link cannot be trusted.
    if (!ApplyExchangeRecords(c->prepared, SocketReader, &s)) return MessageOutcome::kLinkUntrusted;
    if (!c->copy_filled) {
      c->copy_filled = true;
      PostSeen(Seen::kCopyFilled);
    }
  }
  // Which LAN is followed is the role machine's to say; it hears the partner
  // on both.
  if (r.prepare_copy && CodeReadyForCopy(c, s)) PrepareFollowerApplication(c);
  SendStatus(s, c->partner_running);
  return MessageOutcome::kKeep;
}

// The follower's thread: reads the current link, follows on it while the
// role machine says so, and moves to the LAN it names.
class Following {
 public:
  explicit Following(RedundancyClient* c) : c_(c) {}

  void Run() {
    StartAliveTcp(c_->alive);
    while (!c_->stop.load()) {
      // This thread held up (a pause of the unit) saw no silence of the
      // partner's: the link's silence counts from now.
      const uint32_t now = TickMs();
      if (ElapsedMsFromTo(last_turn_, now) > kOwnPauseMs) heard_at_ = now;
      last_turn_ = now;
      if (c_->release_copy.exchange(false)) {
        // Asked for: a partner that still runs is answered by a new copy.
        ReleaseFollowerApplication(c_);
        c_->partner_running = false;
      }
      FollowWhereTold();
      if (!ReadCurrentLink()) SleepMs(1);
    }
    EndSession(nullptr);
    StopAliveTcp(c_->alive);
    CloseCurrent();
  }

 private:
  void FollowWhereTold() {
    const int told = TheRoleView().follow_link.load();
    if (told == 0) {
      if (session_) EndSession("C> connection lost on timeout");
      return;
    }
    if (told != CurrentLinkNumber(c_->alive)) {
      SwitchLink(c_->alive);
      have_ = 0;
      heard_at_ = TickMs();
      if (session_) {
        // The alive thread left the link quiet: this unit speaks first there.
        SendStatus(CurrentLinkSocket(c_->alive), c_->partner_running);
        StartGatewayOnCurrentLink(c_);
      }
    }
    if (!session_) BeginSession();
  }

  // A follower connection begins with the partner's code. A copy still held
  // from the last one stays, built from that same code: the partner's server
  // sends every table anew to a partner that comes back; a partner that no
  // longer runs it says so, and the copy goes then.
  void BeginSession() {
    const Socket s = CurrentLinkSocket(c_->alive);
    if (s == kNoSocket || c_->stop.load()) return;
    RedundancyTrace("C> Slave mode - connected to partner server...");
    session_ = true;
    c_->following = true;
    // Only new code makes the copy old: a check that did not end (a silent
    // server, a stop) leaves the stored code as it was, and the copy with it.
    if (SyncCode(c_, s)) ReleaseFollowerApplication(c_);
    c_->partner_running = c_->copy != nullptr;
    SendStatus(s, c_->partner_running);
    StartGatewayOnCurrentLink(c_);
    SetThreadUrgency(1);
    heard_at_ = TickMs();
  }

  // The copy stays: what becomes of it is the role machine's to say. `why`
  // is traced (none when the follower is stopped).
  void EndSession(const char* why) {
    if (!session_) return;
    if (why != nullptr) RedundancyTrace("%s", why);
    session_ = false;
    c_->following = false;
    StopGateway(&c_->gateway);
    SetThreadUrgency(0);
    CloseCurrent();
  }

  void CloseCurrent() {
    if (CurrentLinkSocket(c_->alive) == kNoSocket) return;
    const int lan = CurrentLinkNumber(c_->alive);
    CloseCurrentLink(c_->alive);
    reports_.Closed(lan);
    have_ = 0;
  }

  // True when something came.
  bool ReadCurrentLink() {
    const Socket s = CurrentLinkSocket(c_->alive);
    if (s == kNoSocket) return false;
    const int lan = CurrentLinkNumber(c_->alive);
    uint8_t error = 0;
    GatherServerMessage(s, message_, &have_, &error);
    if (error != 0) {
      Lost("C> Connection lost when receiving");
      return false;
    }
    if (have_ < 4) {
      reports_.Looked(lan);
      // A silent link is given up, as the alive thread gives the idle one
      // up: connected again, it is heard again.
      if (ElapsedMsFromTo(heard_at_, TickMs()) > kFollowerTimeoutMs) Lost("C> connection lost on timeout");
      return false;
    }
    have_ = 0;
    heard_at_ = TickMs();
    reports_.Heard(lan, message_[1], message_[2]);
    if (session_ && OnServerMessage(c_, s, message_) == MessageOutcome::kLinkUntrusted) {
      Lost("C> Connection lost when receiving");
    }
    return true;
  }

  // The current link is given up. A follower connection ends with it: the
  // next one, on a link that connects again, begins by checking the code.
  void Lost(const char* why) {
    if (session_) {
      EndSession(why);
    } else {
      CloseCurrent();
    }
  }

  RedundancyClient* c_;
  bool session_ = false;
  uint8_t message_[4] = {};
  uint32_t have_ = 0;
  uint32_t heard_at_ = 0;
  uint32_t last_turn_ = TickMs();
  LanReports reports_;
};

uint32_t FollowerThread(void* argument) {
  auto* c = static_cast<RedundancyClient*>(argument);
  Following(c).Run();
  c->ended = true;
  return 0;
}

}  // namespace

bool ApplyExchangeRecords(Vmdb* prepared, ExchangeReader read, void* context) {
  const uint64_t block = VmdbSize(prepared);
  for (;;) {
    uint8_t table = 0;
    if (!read(context, &table, 1)) return false;
    if (table == kExchangeEnd) return true;
    uint8_t head[8];
    if (!read(context, head, 8)) return false;
    const uint32_t length = LoadBe32(head);
    const uint32_t offset = LoadBe32(head + 4);
    if (table >= kVmdbTableCount || !IsExchangedTable(table) || length == 0 || length > kExchangePieceSize) {
      return false;
    }
    const VmdbTable& t = prepared->tables[table];
    const uint64_t span = VmdbTableSpan(t);
    if (uint64_t{offset} + length > span || uint64_t{t.address} + span > block) return false;
    if (!read(context, reinterpret_cast<uint8_t*>(prepared) + t.address + offset, length)) return false;
  }
}

bool SkipExchangeRecords(ExchangeReader read, void* context) {
  uint8_t piece[kExchangePieceSize];
  for (;;) {
    uint8_t table = 0;
    if (!read(context, &table, 1)) return false;
    if (table == kExchangeEnd) return true;
    uint8_t head[8];
    if (!read(context, head, 8)) return false;
    const uint32_t length = LoadBe32(head);
    if (table >= kVmdbTableCount || length == 0 || length > kExchangePieceSize) return false;
    if (!read(context, piece, length)) return false;
  }
}

RedundancyClient::RedundancyClient() = default;
RedundancyClient::~RedundancyClient() = default;

RedundancyClient* CreateRedundancyClient() {
  auto* c = new RedundancyClient;
  c->alive = CreateAliveTcp();
  return c;
}

void DestroyRedundancyClient(RedundancyClient* c) {
  if (c == nullptr) return;
  AskFollowerToStop(c);
  while (!FollowerEnded(c)) SleepMs(1);
  ReleasePreparedCopy(c);
  CloseGateway(&c->gateway);
  DestroyAliveTcp(c->alive);
  delete c;
}

bool IsFollowing(const RedundancyClient* c) { return c != nullptr && c->following.load(); }

void StartFollower(RedundancyClient* c, EventServer* event_server) {
  if (c == nullptr || c->thread_started) return;
  c->event_server = event_server;
  c->stop = false;
  c->ended = false;
  c->thread_started = StartJoinableThread(&FollowerThread, c, kPriorityAboveNormal, &c->thread);
  if (!c->thread_started) c->ended = true;
}

void AskFollowerToStop(RedundancyClient* c) {
  if (c != nullptr) c->stop = true;
}

bool FollowerEnded(RedundancyClient* c) {
  if (c == nullptr || !c->ended.load()) return c == nullptr;
  if (c->thread_started) {
    JoinThread(c->thread);
    c->thread_started = false;
  }
  return true;
}

void AskFollowerToReleaseCopy(RedundancyClient* c) {
  if (c != nullptr) c->release_copy = true;
}

std::unique_ptr<OwnedApplication> TakePreparedCopy(RedundancyClient* c, uint32_t* swap_ms) {
  *swap_ms = 0;
  if (c == nullptr || c->copy == nullptr || !c->copy_filled) return nullptr;
  const uint32_t elapsed = ElapsedMsFromTo(c->swap_start, TickMs());
  RedundancyTrace(">> Swap time estimation = %lu ms", static_cast<unsigned long>(elapsed));
  *swap_ms = elapsed;
  c->gateway.prepared_key = 0;
  c->prepared = nullptr;
  c->bound_code = nullptr;
  c->copy_filled = false;
  RedundancyTrace("C> App memory prepared for active mode");
  return std::move(c->copy);
}

void ReleasePreparedCopy(RedundancyClient* c) {
  if (c != nullptr) ReleaseFollowerApplication(c);
}

}  // namespace velmora
