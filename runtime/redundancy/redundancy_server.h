#pragma once
// The redundancy server every unit runs on TCP port 9001. The passive
// partner's follower connects to it over both LANs; the active unit's server
// answers its status messages, tells it whether the application runs or its
// code changed, serves the code CRC and the code, and after every cycle sends
// the variable data that changed. It also feeds the application's redundancy
// blocks and answers the workbench's redundancy query.
//
// Messages begin with "{", a role character ('?' or 'M' from the server, 'S'
// from the partner), a state or request character and "}". Numbers are
// big-endian.
//
// The server is served in passes (ServerPass), one every millisecond or so,
// by the unit's server thread on the controller and by the simulated pair's
// loop in its tests; a pass never waits: what a link cannot take now goes
// out in a later pass, and a transfer, an exchange or the wait for its
// acknowledgement on one link never keeps the other link unserved.
//
// Threads: the pass owns the sockets and all sending and receiving; the
// cycle thread hands over its copy of the VMDB through the data-pending
// flag and runs the blocks; the role thread sets the role and asks for the
// reset and the hold-off, which the pass carries out; the runtime main
// thread sets the notifications and takes the switch request.
// Locks: exchange_lock guards the copies and the table layout; the
// snapshot's lock the code snapshot. Neither is taken while the other is
// held, and the feed's lock (innermost) may be taken under either.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/sockets.h"
#include "foundation/vmdb.h"

namespace velmora {

struct BlockManager;
class LayerOwner;
class LayerWorld;
class RoleFeed;

constexpr uint32_t kExchangePieceSize = 2048;
constexpr uint8_t kExchangeEnd = 255;

// Which VMDB tables the data exchange sends.
bool IsExchangedTable(int table);

// The code the server sends: a copy of the locked code block, so that a
// transfer never reads a block the supervisor has released.
struct CodeSnapshot {
  std::mutex lock;
  std::shared_ptr<const std::vector<uint8_t>> code;  // null: not valid
};

// Requests raised by other threads, each taken once.
enum ServerRequest : uint8_t {
  kRequestCodeChanged = 0x01,     // tell the partner "3" (the pass takes it)
  kRequestSyncLanChange = 0x02,   // tell the partner "S" (the pass takes it)
  kRequestSwitchToPassive = 0x04  // the main thread takes it for the role machine
};

// Bytes on their way to the partner on one link, in order.
struct Outbox {
  struct Piece {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    size_t at = 0;
  };
  std::deque<Piece> pieces;
  uint32_t last_progress = 0;  // the link took bytes, or the outbox filled from empty
  bool empty() const { return pieces.empty(); }
};

// One link to the partner, the pass's own.
struct ServerLink {
  Socket socket = kNoSocket;
  uint8_t inbox[4] = {};
  uint32_t have = 0;
  uint32_t last_message = 0;
  Outbox out;
  bool sending_code = false;     // the outbox holds the code
  bool greeted = false;          // a follower's first message came
  bool asking = false;           // a unit that asks, answered: the link goes
  bool exchange_sent = false;    // an exchange went into the outbox; its acknowledgement is awaited
  uint32_t exchange_copied_at = 0;  // when the cycle copied the data it carries
};

// A connection from an address that is neither LAN's partner address: no
// link, but it may be a unit asking what this one is (partner_asking.h),
// which speaks first with "{SA}" within an alive period (the addresses may
// not have moved with the roles).
struct AskingPeer {
  Socket socket = kNoSocket;
  uint32_t since = 0;
  uint8_t inbox[4] = {};
  uint32_t have = 0;
};

struct RedundancyServer {
  LayerWorld* world = nullptr;
  RoleFeed* feed = nullptr;
  LayerOwner* owner = nullptr;
  CodeSnapshot snapshot;

  // The data exchange. The copies, sizes and offsets change under
  // exchange_lock only.
  std::mutex exchange_lock;
  std::vector<uint8_t> sent_copy;   // the exchanged tables as last sent
  std::vector<uint8_t> cycle_copy;  // the VMDB as copied at the start of the last cycle
  uint32_t table_sizes[kVmdbTableCount] = {};
  uint32_t table_offsets[kVmdbTableCount] = {};
  std::atomic<bool> full_transfer{true};  // the next exchange sends every table whole
  // Counts the attachments of an application's data (AttachExchangeData);
  // a reset forgets the one it was asked for, never one made after it (an
  // application that runs again before the pass has carried it out).
  std::atomic<uint32_t> attachments{0};
  std::atomic<uint32_t> reset_of{0};
  std::atomic<uint32_t> send_timeouts{0};
  // Set by the cycle thread with its copy taken (and when), cleared by the
  // pass when the copy went out and was acknowledged, or was refused, or
  // its link went; the cycle end waits for that.
  std::atomic<bool> data_pending{false};
  std::atomic<uint32_t> data_copied_at{0};

  // The application's status blocks: engine addresses of their class data
  // (0 none), and the object number the switch blocks hold for this server.
  std::atomic<EngineAddr> realtime_status{0};
  std::atomic<EngineAddr> extended_status{0};
  int32_t block_number = 0;  // server_blocks.h

  // The pass's own.
  Socket listener = kNoSocket;  // -1 while partners are held off
  uint16_t port = 0;             // the port listened on, set at the opening
  bool listen_failure_traced = false;
  ServerLink link_state[2];
  AskingPeer asking[4];
  // Connections of the partner taken while it is held off: answered only
  // when they ask, never a link.
  AskingPeer held[4];
  bool follows_told = false;  // what the role machine was last told of the partner's copy, and when
  uint32_t follows_told_at = 0;
  // The links' sockets as the blocks and the query read them.
  std::atomic<Socket> links[2] = {kNoSocket, kNoSocket};

  // Asked of the pass by the role thread, carried out at its next pass.
  // Held off (a hand-over's wait): no link of the partner comes back until
  // this unit follows again. Its connection is taken and left unanswered, as
  // by a unit held up (the partner's takeover needs its silence); a unit that
  // asks what this one is is answered: passive, its application kept for the
  // partner ({?R}, see handing_over), which keeps a partner holding nothing
  // from starting cold while this one keeps the application aside.
  std::atomic<bool> partners_held_off{false};
  std::atomic<bool> reset_requested{false};

  // The partner, as the pass sees it.
  std::atomic<int8_t> active_link{-1};  // the link of its last request or status; -1 none
  std::atomic<bool> partner_running{false};  // its last status was "R"
  // Counts the partner's requests, statuses and acknowledgements: a switch
  // is taken only from a partner heard after it was asked for.
  std::atomic<uint32_t> partner_messages{0};
  std::atomic<bool> sending_code{false};

  // This unit, as the role thread and the supervisor set it. A status reads
  // the role first, then what its state says: the role thread clears
  // app_running before it sets the role '?', so that no status says '?'
  // with 'R' of an application that stopped.
  std::atomic<char> role{'?'};
  std::atomic<bool> app_running{false};
  // A hand-over is under way (from its request until the unit follows, stays
  // passive or has resumed), or a kept application resumes: the application
  // is kept, not stopped, and the statuses say it runs ('R'). A follower then
  // never lets its copy go for a stop that did not happen (a status sent
  // between the cycle's pause and the links' close, or while a resume
  // starts), and a unit that asks sees one handing over ({?R}): its prepared
  // copy holds what this unit keeps.
  std::atomic<bool> handing_over{false};
  // Passive and holding nothing (no copy with data, nothing kept aside):
  // its statuses say so (kHoldsNothing).
  std::atomic<bool> holds_nothing{false};
  std::atomic<bool> just_switched{false};  // became active; cleared at the next cycle end
  std::atomic<uint32_t> swap_time_ms{0};

  std::atomic<uint8_t> requests{0};  // ServerRequest bits
};

// Listens on `port` (0: the system's choice); null when it cannot. The
// passes are the caller's to drive.
RedundancyServer* OpenRedundancyServer(LayerWorld* world, RoleFeed* feed, LayerOwner* owner, uint16_t port);
// Once no pass runs any more.
void CloseRedundancyServer(RedundancyServer* server);
// One pass; the milliseconds until the next one is due.
uint32_t ServerPass(RedundancyServer* server);

// Drops the partner and forgets the exchange of the application attached
// now, at the next pass; the role stays as the role thread set it.
void ResetRedundancyServer(RedundancyServer* server);
void HoldOffPartners(RedundancyServer* server, bool held_off);

void SetServerRole(RedundancyServer* server, char role);
void MarkSwitchedToActive(RedundancyServer* server, uint32_t swap_time_ms);
void NotifyCodeChanged(RedundancyServer* server);
void SetServerAppRunning(RedundancyServer* server, bool running);
void SetServerHandingOver(RedundancyServer* server, bool handing_over);
void SetServerHoldsNothing(RedundancyServer* server, bool nothing);
bool HasPartner(const RedundancyServer* server);
bool IsPartnerRunning(const RedundancyServer* server);
bool TakeSwitchRequest(RedundancyServer* server);
// Asks the runtime main thread for a switch to passive, as a query does.
void RaiseSwitchRequest(RedundancyServer* server);
bool IsSendingCode(const RedundancyServer* server);
uint16_t ActiveLinkNumber(const RedundancyServer* server);
// The local port the server listens on (the system's choice for port 0).
uint16_t RedundancyServerPort(const RedundancyServer* server);

// At the start of the cycle thread: the copies for the exchange, and the
// binding of the redundancy blocks' class data by class name.
void AttachExchangeData(RedundancyServer* server, uint32_t exchange_size, Vmdb* vmdb);
void ReleaseExchangeData(RedundancyServer* server);
// Every cycle right after VmdbLock is taken: the status blocks' class data,
// then the copy for the partner. True when this cycle's data were copied for
// it (the cycle's end then waits for them to go out).
bool ExchangeCycleStart(RedundancyServer* server, Vmdb* vmdb, uint32_t now);
// The cycle's end: its data went out (or the link went, or nothing waits).
bool ExchangeDone(const RedundancyServer* server);
// The cycle end gave up waiting for its data.
void ExchangeTimedOut(RedundancyServer* server);
// The cycle's end, whether it waits or not.
void ExchangeCycleEnded(RedundancyServer* server);

// The hand-over's last data: the VMDB as it stands queued as one more
// exchange; false while an earlier one is still under way.
bool QueueLastData(RedundancyServer* server, Vmdb* vmdb, uint32_t now);

void SetCodeSnapshot(RedundancyServer* server, const BlockManager* blocks);
void ClearCodeSnapshot(RedundancyServer* server);
// CRC and size of the code the server would send: the snapshot, else the
// stored "j8.cod" checked; 0xFFFFFFFF and 0 when there is none.
uint32_t GetCodeCrc(RedundancyServer* server, uint32_t* size);

// What the redundancy query needs of the unit beside its server.
struct UnitForQuery {
  bool active;
  bool following;  // passive, following its partner on a LAN that carries
};

// The reply text to the redundancy query "j8red?" (query_answer.h), from the
// unit's state and its server's record of the partner; none for any other
// text ("j8red:PASSIVE" is the layer's: the switch's answer comes later).
std::optional<std::string> AnswerRedundancyText(RedundancyServer* server, const std::string& query,
                                                const UnitForQuery& unit);

}  // namespace velmora
