#include "redundancy/redundancy_follower.h"

#include <algorithm>
#include <cstring>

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
#include "redundancy/serial_alive_link.h"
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

// Cleared when the follower's first LAN connection completes; never set again.
std::atomic<bool> first_connect_pending{true};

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

// True when the stored "j8.cod" is the partner's code afterwards: equal
// CRCs, or the partner's code loaded whole and saved.
bool SyncCodeFromPartner(Socket s, StopRequested stop) {
  uint8_t error = 0;
  LinkSend(s, 4, "{S1}", &error);
  uint8_t answer[12];
  uint32_t have = 0;
  const uint32_t start = TickMs();
  while (have < sizeof answer && error == 0) {
    have += LinkReceive(s, static_cast<uint16_t>(sizeof answer - have), answer + have, &error);
    if (have < sizeof answer) {
      if (stop() || ElapsedMsFromTo(start, TickMs()) > kFollowerTimeoutMs) return false;
      SleepMs(10);
    }
  }
  if (error != 0) return false;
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
  return saved;
}

// The code is checked against the partner's at every connection and change;
// a check that did not end in step (a transfer broken by a switch, a code
// file that would not load) is tried again before a copy is prepared, at
// most once a follower time-out: a copy is only ever built from the
// partner's own code.
void SyncCode(RedundancyClient* c, Socket s, StopRequested stop) {
  c->last_code_check = TickMs();
  c->code_in_step = SyncCodeFromPartner(s, stop);
}

bool CodeReadyForCopy(RedundancyClient* c, Socket s, StopRequested stop) {
  if (!c->code_in_step && ElapsedMsFromTo(c->last_code_check, TickMs()) > kFollowerTimeoutMs) SyncCode(c, s, stop);
  return c->code_in_step;
}

// What the preparation for the active mode opened goes with the copy, in the
// order a stop closes it: the binding connections with the other
// connections, the drivers after the blocks.
void ReleaseFollowerApplication(RedundancyClient* c) {
  RedundancyTrace("C> App memory released");
  c->gateway.prepared_key = 0;
  if (c->prepared != nullptr) {
    NetworkServices& net = Network();
    if (c->event_server != nullptr) net.StopVariableEvents(c->prepared, c->event_server);
    net.CloseModbusClients(c->prepared);
    if (c->bindings_open) net.CloseBindingConnections(c->prepared);
    BeforeReleaseHook(c->prepared);
    ExitBlocks(c->prepared);
    if (c->drivers_open) IoDriversClose(c->prepared);
    LibraryHookClose(c->prepared);
    ReleaseAllHandles(c->prepared);
  }
  DataBlockUnlock(c->blocks);
  DataBlockFree(c->blocks);
  CodeBlockFree(c->blocks);
  c->prepared = nullptr;
  c->bound_code = nullptr;
  c->drivers_open = false;
  c->bindings_open = false;
}

void ReleaseFollowerVmdb(RedundancyClient* c) {
  if (c->prepared == nullptr) return;
  RedundancyTrace("C> Releasing VMDB...");
  ReleaseFollowerApplication(c);
}

bool AllocateFollowerApplication(RedundancyClient* c) {
  uint8_t* code = CodeBlockLock(c->blocks);
  if (code == nullptr) {
    RedundancyTrace("C> ERROR: Cannot link to application code");
    return false;
  }
  if (c->bound_code == nullptr) c->bound_code = code;
  const CodeImage image{code, c->blocks->code.size};
  VmdbTable directory[kVmdbTableCount]{};
  bool ok = SizeVmdbDirectory(image, directory) == 0;
  if (!ok) RedundancyTrace("C> ERROR: Cannot get application size");
  if (ok) {
    const uint32_t size = ComputeVmdbSize(directory);
    ok = size != 0 && DataBlockCreate(c->blocks, size) == 0;
    if (!ok) RedundancyTrace("C> ERROR: Cannot allocate application data");
    if (ok) {
      c->prepared = DataBlockLock(c->blocks);
      ok = c->prepared != nullptr;
      if (!ok) {
        RedundancyTrace("C> ERROR: Cannot link to application data");
        DataBlockFree(c->blocks);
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
  CodeBlockUnlock(c->blocks);
  return ok;
}

void PrepareFollowerApplication(RedundancyClient* c) {
  if (CodeBlockLoad(c->blocks) != 0) {
    RedundancyTrace("C> ERROR: Cannot load application code");
    c->code_in_step = false;
    return;
  }
  if (AllocateFollowerApplication(c)) {
    RedundancyTrace("C> Master is running an application!");
    c->partner_running = true;
    const VmdbAppInfo* info = GetVmdbAppInfo(c->prepared);
    c->gateway.prepared_key = info != nullptr ? info->extension_word1 : 0;
  }
}

void OnPartnerStopped(RedundancyClient* c) {
  RedundancyTrace("C> Master has stopped the application (asked by debugger)!");
  if (c->prepared != nullptr) ReleaseFollowerApplication(c);
  c->bound_code = nullptr;
  c->partner_running = false;
}

bool PrepareForActiveMode(RedundancyClient* c) {
  bool ok = true;
  uint8_t* code = CodeBlockLock(c->blocks);
  if (code == nullptr) ok = false;
  if (ok) {
    // The bindings open only with the drivers.
    c->drivers_open = ReopenKeptVmdb(CodeImage{code, c->blocks->code.size}, c->prepared);
    c->bindings_open = c->drivers_open;
    ok = c->drivers_open;
    CodeBlockUnlock(c->blocks);
  }
  DataBlockUnlock(c->blocks);
  RedundancyTrace("C> App memory prepared for active mode");
  return ok;
}

// The gateway reaches the partner's workbench port on the LAN the follower
// uses: the partner owns that LAN's configured address.
void StartGatewayOnCurrentLink(RedundancyClient* c) {
  char address[16] = {};
  FormatLanAddress(CurrentLinkNumber(c->alive), address, sizeof address, false);
  StartGateway(&c->gateway, address, GetActiveWorkbenchPort());
}

bool SwitchToOtherLink(RedundancyClient* c, Socket* s) {
  if (!IsOtherLinkUp(c->alive)) return false;
  SwitchLink(c->alive);
  *s = CurrentLinkSocket(c->alive);
  StartGatewayOnCurrentLink(c);
  return true;
}

// A message of the partner's server, and whether the connection stays.
enum class MessageOutcome { kKeep, kLinkUntrusted };

// Acts on the server's status message and answers it with this unit's
// status; after a data exchange that answer is the acknowledgement the server
// waits for.
MessageOutcome OnServerMessage(RedundancyClient* c, Socket* s, const uint8_t* message, StopRequested stop) {
  const FollowerReaction r = ReactToServerMessage(message, c->partner_running, c->prepared != nullptr);
  if (r.partner_stopped) OnPartnerStopped(c);
  if (r.check_code) SyncCode(c, *s, stop);
  if (r.take_data) {
    c->swap_start = TickMs();
    // A record outside the exchanged tables: this link cannot be trusted.
    if (!ApplyExchangeRecords(c->prepared, SocketReader, s)) return MessageOutcome::kLinkUntrusted;
  }
  if (r.other_lan) SwitchToOtherLink(c, s);
  if (r.prepare_copy && CodeReadyForCopy(c, *s, stop)) PrepareFollowerApplication(c);
  SendStatus(*s, c->partner_running);
  return MessageOutcome::kKeep;
}

// A link that failed or fell silent gives way to the other one when that is
// up; false (and `lost` traced) when neither is left. The alive thread left
// the other link quiet, so this unit speaks first there, as after a switch
// the server asks for.
bool KeepALink(RedundancyClient* c, Socket* s, const char* lost) {
  if (SwitchToOtherLink(c, s)) {
    SendStatus(*s, c->partner_running);
    return true;
  }
  RedundancyTrace("%s", lost);
  return false;
}

// Follows on the current link until the stop is requested or no link is left
// (then true).
bool FollowOnLinks(RedundancyClient* c, StopRequested stop) {
  Socket s = CurrentLinkSocket(c->alive);
  uint32_t last = TickMs();
  uint8_t message[4];
  uint32_t have = 0;
  while (!stop()) {
    uint8_t error = 0;
    have += LinkReceive(s, static_cast<uint16_t>(4 - have), message + have, &error);
    bool kept = true;
    if (have == 4 && error == 0) {
      kept = OnServerMessage(c, &s, message, stop) == MessageOutcome::kKeep;
      if (!kept) RedundancyTrace("C> Connection lost when receiving");
    } else if (error != 0) {
      kept = KeepALink(c, &s, "C> Connection lost when receiving");
    } else if (ElapsedMsFromTo(last, TickMs()) > kFollowerTimeoutMs) {
      kept = KeepALink(c, &s, "C> connection lost on timeout");
    } else {
      SleepMs(1);
      continue;
    }
    if (!kept) return true;
    have = 0;
    last = TickMs();
  }
  return false;
}

// After the LAN connection was lost: whether the serial link calls the
// partner gone. A partner that crashed closes its connection at once, while
// the serial link calls it gone only once its frames have been missing for
// longer than a hiccup; a partner that merely lost its LANs keeps sending
// them. The wait lasts until the verdict, or until a partner that fell silent
// at the loss would have had it (then it lives: a late frame kept it up).
bool PartnerGoneAfterLoss(StopRequested stop) {
  const uint32_t lost_at = TickMs();
  while (SettledAliveState() == kAliveUp) {
    if (stop() || ElapsedMsFromTo(lost_at, TickMs()) > kPartnerSilenceMs + 2 * kAlivePeriodMs) return false;
    SleepMs(10);
  }
  return true;
}

// The end of a connection: the prepared application, when one is held,
// becomes runnable when the connection was lost and the serial link no
// longer hears the partner (true), else it is given up.
bool EndFollowerConnection(RedundancyClient* c, bool lost, StopRequested stop) {
  if (c->prepared == nullptr) return false;
  if (lost && PartnerGoneAfterLoss(stop) && PrepareForActiveMode(c)) {
    const uint32_t elapsed = ElapsedMsFromTo(c->swap_start, TickMs());
    RedundancyTrace(">> Swap time estimation = %lu ms", static_cast<unsigned long>(elapsed));
    c->swap_estimate = elapsed;
    return true;
  }
  ReleaseFollowerApplication(c);
  return false;
}

// One follower connection; true when it was lost and the prepared
// application has been made ready for the active mode.
bool RunFollowerConnection(RedundancyClient* c, StopRequested stop) {
  RedundancyTrace("C> Slave mode - connected to partner server...");
  c->following = true;
  if (c->prepared != nullptr) ReleaseFollowerApplication(c);
  c->partner_running = false;
  const Socket s = CurrentLinkSocket(c->alive);
  SyncCode(c, s, stop);
  SendStatus(s, c->partner_running);
  StartGatewayOnCurrentLink(c);
  SetThreadUrgency(1);
  const bool lost = FollowOnLinks(c, stop);
  SetThreadUrgency(0);
  StopGateway(&c->gateway);
  const bool result = EndFollowerConnection(c, lost, stop);
  c->following = false;
  return result;
}

// One pass of ConnectToPartner: wait for a LAN connection and follow on it.
// Every step names the next; the pass ends with one of these results.
enum class ConnectResult {
  kStopRequested,  // the standby thread is to end: nothing to take over
  kTakeOver,       // the partner is gone: take over (with the prepared application, when one is held)
  kNoPartner,      // no partner to follow (or it is not active while this unit is main): lead alone
};

enum class ConnectStep { kPickLink, kConnecting, kFirstMessage, kFollow, kDone };

// How a pass leaves the link and the prepared application when it ends.
enum class ConnectCleanup { kNone, kCloseLink, kReleaseAndClose };

struct ConnectPass {
  RedundancyClient* c;
  StopRequested stop;
  bool is_main;
  uint32_t started;       // since when a dead partner is waited out
  uint32_t link_started;  // since when the current connection is awaited
  uint32_t connected_at = 0;  // since when its server's first message is awaited
  Socket s = kNoSocket;
  // The link was the idle one until this pass switched to it: the alive
  // thread has read what its server said there.
  bool taken_from_alive = false;
  uint8_t first[4] = {};
  uint32_t have = 0;
  ConnectResult result = ConnectResult::kNoPartner;
};

ConnectStep Finish(ConnectPass* p, ConnectResult result, ConnectCleanup cleanup) {
  if (cleanup == ConnectCleanup::kReleaseAndClose) ReleaseFollowerVmdb(p->c);
  if (cleanup != ConnectCleanup::kNone) {
    CloseCurrentLink(p->c->alive);
    p->s = kNoSocket;
  }
  p->result = result;
  return ConnectStep::kDone;
}

// A stop request ends the pass wherever it comes, the same way.
ConnectStep Stopped(ConnectPass* p) {
  return Finish(p, ConnectResult::kStopRequested, ConnectCleanup::kReleaseAndClose);
}

// A connection that broke: given up; without the alive link's word that the
// partner lives, so is the prepared application.
ConnectStep ConnectionBroke(ConnectPass* p) {
  CloseCurrentLink(p->c->alive);
  p->s = kNoSocket;
  if (SettledAliveState() != kAliveUp) return Finish(p, ConnectResult::kNoPartner, ConnectCleanup::kReleaseAndClose);
  return ConnectStep::kPickLink;
}

ConnectStep PickLink(ConnectPass* p) {
  if (p->stop()) return Stopped(p);
  if (SettledAliveState() == kAliveDead &&
      (p->is_main || ElapsedMsFromTo(p->started, TickMs()) > 10 * kConnectWaitMs)) {
    return Finish(p, ConnectResult::kNoPartner, ConnectCleanup::kNone);
  }
  p->s = CurrentLinkSocket(p->c->alive);
  p->taken_from_alive = false;
  if (p->s == kNoSocket) {
    if (IsOtherLinkUp(p->c->alive)) {
      SwitchLink(p->c->alive);
      p->s = CurrentLinkSocket(p->c->alive);
      p->taken_from_alive = true;
    } else if (SettledAliveState() != kAliveUp) {
      return Finish(p, ConnectResult::kNoPartner, ConnectCleanup::kNone);
    }
  }
  if (p->s == kNoSocket) {
    SleepMs(10);
    return ConnectStep::kPickLink;
  }
  p->link_started = TickMs();
  return ConnectStep::kConnecting;
}

ConnectStep Connecting(ConnectPass* p) {
  if (p->stop()) return Stopped(p);
  if (ElapsedMsFromTo(p->link_started, TickMs()) > kConnectWaitMs) {
    return Finish(p, ConnectResult::kNoPartner, ConnectCleanup::kReleaseAndClose);
  }
  if (SettledAliveState() == kAliveDead) return Finish(p, ConnectResult::kTakeOver, ConnectCleanup::kCloseLink);
  uint8_t error = 0;
  if (LinkConnectPoll(p->s, &error) != 0) {
    if (error != 0) return ConnectionBroke(p);
    SleepMs(10);
    return ConnectStep::kConnecting;
  }
  first_connect_pending = false;
  p->have = 0;
  p->connected_at = TickMs();
  // The status the server sent when it accepted the link was taken by the
  // alive thread, and it answered the last "{SA}" before it let the link go:
  // the server says nothing more until it is spoken to. An alive message
  // asks for one status and changes nothing else on the server.
  if (p->taken_from_alive) {
    uint8_t error = 0;
    LinkSend(p->s, 4, "{SA}", &error);
    if (error != 0) return ConnectionBroke(p);
  }
  return ConnectStep::kFirstMessage;
}

// The server's first message, which tells whether the partner is active. A
// server sends it as it accepts the link; one that stays silent for the
// follower time-out (whatever answered there) is treated as a broken link.
ConnectStep FirstMessage(ConnectPass* p) {
  if (p->stop()) return Stopped(p);
  if (SettledAliveState() == kAliveDead) return Finish(p, ConnectResult::kTakeOver, ConnectCleanup::kCloseLink);
  uint8_t error = 0;
  p->have += LinkReceive(p->s, static_cast<uint16_t>(4 - p->have), p->first + p->have, &error);
  if (error != 0) return ConnectionBroke(p);
  if (p->have < 4) {
    if (ElapsedMsFromTo(p->connected_at, TickMs()) > kFollowerTimeoutMs) {
      RedundancyTrace("C> connection lost on timeout");
      return ConnectionBroke(p);
    }
    SleepMs(10);
    return ConnectStep::kFirstMessage;
  }
  if (p->is_main && p->first[1] != 'M') return Finish(p, ConnectResult::kNoPartner, ConnectCleanup::kCloseLink);
  return ConnectStep::kFollow;
}

ConnectStep Follow(ConnectPass* p) {
  if (!RunFollowerConnection(p->c, p->stop)) {
    return Finish(p, ConnectResult::kNoPartner, ConnectCleanup::kReleaseAndClose);
  }
  if (SettledAliveState() != kAliveUp) return Finish(p, ConnectResult::kTakeOver, ConnectCleanup::kCloseLink);
  // The serial link still hears the partner: the prepared application stays
  // held and following goes on.
  p->s = kNoSocket;
  return ConnectStep::kPickLink;
}

ConnectResult ConnectToPartner(RedundancyClient* c, BlockManager* blocks, EventServer* event_server,
                               StopRequested stop) {
  c->blocks = blocks;
  c->event_server = event_server;
  // A copy an earlier pass still holds goes now: left in the block manager,
  // it would keep every later copy from loading its code.
  ReleaseFollowerVmdb(c);
  c->drivers_open = false;
  c->bindings_open = false;
  c->partner_running = false;
  c->following = false;
  c->swap_estimate = 0;
  StopGateway(&c->gateway);
  c->gateway.prepared_key = 0;
  ConnectPass p{c, stop, GetRuntimeMode() == 1, TickMs(), 0};
  if (SettledAliveState() == kAliveDead) return ConnectResult::kNoPartner;
  SetThreadUrgency(0);
  ConnectStep step = ConnectStep::kPickLink;
  while (step != ConnectStep::kDone) {
    switch (step) {
      case ConnectStep::kPickLink: step = PickLink(&p); break;
      case ConnectStep::kConnecting: step = Connecting(&p); break;
      case ConnectStep::kFirstMessage: step = FirstMessage(&p); break;
      case ConnectStep::kFollow: step = Follow(&p); break;
      case ConnectStep::kDone: break;
    }
  }
  return p.result;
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

RedundancyClient* CreateRedundancyClient() {
  auto* c = new RedundancyClient;
  c->alive = CreateAliveTcp();
  return c;
}

void DestroyRedundancyClient(RedundancyClient* c) {
  if (c == nullptr) return;
  CloseGateway(&c->gateway);
  DestroyAliveTcp(c->alive);
  delete c;
}

bool IsFollowing(const RedundancyClient* c) { return c != nullptr && c->following.load(); }

bool FollowPartner(RedundancyClient* c, BlockManager* blocks, EventServer* event_server, StopRequested stop,
                   uint32_t* swap_ms) {
  if (c == nullptr) return false;
  StartAliveTcp(c->alive);
  const uint32_t t0 = TickMs();
  bool take_over = false;
  for (;;) {
    take_over = ConnectToPartner(c, blocks, event_server, stop) == ConnectResult::kTakeOver;
    bool alive = false;
    for (uint32_t waited = 0; waited < 2 * kAlivePeriodMs; waited += 10) {
      alive = SettledAliveState() == kAliveUp;
      SleepMs(10);
      if (!alive) break;
    }
    if (take_over && alive) {
      // The partner's alive frames still arrive: it is not gone.
      ReleaseFollowerVmdb(c);
      take_over = false;
    }
    if (GetRuntimeMode() == 2 && first_connect_pending.load() && ElapsedMsFromTo(t0, TickMs()) < 10000) {
      alive = true;
    }
    if (!alive || stop()) break;
  }
  // Nothing of a copy that is not taken over stays in the block manager.
  if (!take_over) ReleaseFollowerVmdb(c);
  StopAliveTcp(c->alive);
  *swap_ms = c->swap_estimate;
  return take_over;
}

}  // namespace velmora
