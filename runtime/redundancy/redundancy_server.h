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
// Threads: the server thread owns the sockets and all sending and receiving;
// the cycle thread hands over its copy of the VMDB through the data-pending
// flag and runs the blocks; the runtime main thread sets the notifications,
// takes the switch request, resets and closes the server.
// Locks: control_lock guards the server thread's life; exchange_lock the
// copies' (re)allocation against the server thread; pending_lock the
// data-pending handshake; the snapshot's lock the code snapshot. Only
// pending_lock is ever taken while another is held, and then after
// exchange_lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/os_thread.h"
#include "foundation/sockets.h"
#include "foundation/vmdb.h"

namespace velmora {

struct BlockManager;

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

// The server thread's life: started running; a reset or the stop is asked
// for by another thread and carried out by the server thread between two
// turns, so that it never frees what a transfer is sending from.
//   kRunning -> kResetRequested (ResetRedundancyServer) -> kRunning (server thread)
//   any -> kStopRequested (CloseRedundancyServer) -> kStopped (server thread, at its end)
// A stop asked for during a reset stays asked for. Every change is made under
// control_lock and announced on control_changed.
enum class ServerControl : uint8_t { kStopped, kRunning, kResetRequested, kStopRequested };

// Requests raised by other threads, each taken once.
enum ServerRequest : uint8_t {
  kRequestCodeChanged = 0x01,     // tell the partner "3" (server thread takes it)
  kRequestSyncLanChange = 0x02,   // tell the partner "S" (server thread takes it)
  kRequestSwitchToPassive = 0x04  // the main thread's SwitchToPassive takes it
};

struct RedundancyServer {
  CodeSnapshot snapshot;

  // The data exchange. The copies, sizes and offsets change under
  // exchange_lock only.
  std::mutex exchange_lock;
  std::vector<uint8_t> sent_copy;   // the exchanged tables as last sent
  std::vector<uint8_t> cycle_copy;  // the VMDB as copied at the start of the last cycle
  uint32_t table_sizes[kVmdbTableCount] = {};
  uint32_t table_offsets[kVmdbTableCount] = {};
  std::atomic<bool> full_transfer{true};  // the next exchange sends every table whole
  std::atomic<uint32_t> send_timeouts{0};
  // Set by the cycle thread with its copy taken, cleared by the server thread
  // when the copy went out (or was refused); the cycle end waits for that.
  std::mutex pending_lock;
  std::condition_variable pending_cleared;
  std::atomic<bool> data_pending{false};

  // The application's status blocks: engine addresses of their class data
  // (0 none), and the object number the switch blocks hold for this server.
  std::atomic<EngineAddr> realtime_status{0};
  std::atomic<EngineAddr> extended_status{0};
  int32_t block_number = 0;  // server_blocks.h

  // Sockets, written by the server thread (and by the close after it ended).
  Socket listener = kNoSocket;  // -1 while partners are held off
  uint16_t port = 0;             // the port listened on, set at the opening
  // Set while this unit hands its application over: the server listens on
  // no port, so that no link to it comes back until it follows again.
  std::atomic<bool> partners_held_off{false};
  bool listen_failure_traced = false;  // the server thread's own
  std::atomic<Socket> links[2] = {kNoSocket, kNoSocket};
  int8_t current_link = 0;  // the link the thread serves in this turn

  // The partner, as the server thread sees it.
  std::atomic<int8_t> active_link{-1};  // the link of its last request or status; -1 none
  std::atomic<bool> partner_running{false};  // its last status was "R"
  // Counts the partner's requests, statuses and acknowledgements: a switch
  // is taken only from a partner heard after it was asked for.
  std::atomic<uint32_t> partner_messages{0};
  std::atomic<bool> sending_code{false};

  // This unit, as the supervisor's threads set it.
  std::atomic<char> role{'?'};
  std::atomic<bool> app_running{false};
  std::atomic<bool> just_switched{false};  // became active; cleared at the next cycle end
  std::atomic<uint32_t> swap_time_ms{0};

  std::atomic<uint8_t> requests{0};  // ServerRequest bits

  std::mutex control_lock;
  std::condition_variable control_changed;
  ServerControl control = ServerControl::kStopped;
  ThreadHandle thread{};
};

RedundancyServer* OpenRedundancyServer(uint32_t argument, uint16_t port);
void CloseRedundancyServer(RedundancyServer* server);
// Drops the partner and forgets the exchange; carried out by the server
// thread, waited for here (bounded).
void ResetRedundancyServer(RedundancyServer* server);
// While held off, the server thread closes its listening socket (a partner's
// connect is refused, as by a unit that is gone); released, it listens again
// on the same port.
void HoldOffPartners(RedundancyServer* server, bool held_off);

void SetServerRole(RedundancyServer* server, char role);
void MarkSwitchedToActive(RedundancyServer* server, uint32_t swap_time_ms);
void NotifyCodeChanged(RedundancyServer* server);
void SetServerAppRunning(RedundancyServer* server, bool running);
bool HasPartner(const RedundancyServer* server);
bool IsPartnerRunning(const RedundancyServer* server);
bool TakeSwitchRequest(RedundancyServer* server);
// True when the partner holds a prepared copy and is heard again within
// `wait_ms` from now: a record that still shows a partner which hung or died
// since its last message does not pass.
bool PartnerAnswersNow(RedundancyServer* server, uint32_t wait_ms);
// The application's cycle has ended for a hand-over: its VMDB as it stands
// goes to the partner as one more data exchange. True once the partner has
// acknowledged it and still holds its copy.
bool SendLastData(RedundancyServer* server, Vmdb* vmdb);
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
// then the copy for the partner.
void ExchangeCycleStart(RedundancyServer* server, Vmdb* vmdb);
void ExchangeCycleEnd(RedundancyServer* server);

void SetCodeSnapshot(RedundancyServer* server, const BlockManager* blocks);
void ClearCodeSnapshot(RedundancyServer* server);
// CRC and size of the code the server would send: the snapshot, else the
// stored "j8.cod" checked; 0xFFFFFFFF and 0 when there is none. The follower
// asks it without a server.
uint32_t GetCodeCrc(RedundancyServer* server, uint32_t* size);

// What the redundancy query needs of the unit beside its server: whether it
// is active, and how it takes a switch to passive (true when it did).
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
