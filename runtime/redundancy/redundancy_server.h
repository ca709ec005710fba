#pragma once
// The redundancy server every unit runs on TCP port 9001. The passive
// partner's follower connects to it over both LANs; the active unit's server
// answers its status messages, tells it whether the application runs or its
// code changed, serves the code CRC and the code, and after every cycle sends
// the variable data that changed.
//
// Messages begin with "{", a role character ('?' or 'M' from the server, 'S'
// from the partner), a state or request character and "}". Numbers are
// big-endian. Threads: the server thread owns the sockets and all sending and
// receiving; the cycle thread hands over its copy of the VMDB through the
// data-pending flag; the main thread sets the notifications.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

struct RedundancyServer {
  CodeSnapshot snapshot;
  std::vector<uint8_t> sent_copy;   // the exchanged tables as last sent
  std::vector<uint8_t> cycle_copy;  // the VMDB as copied at the start of the last cycle
  uint32_t table_sizes[kVmdbTableCount] = {};
  uint32_t table_offsets[kVmdbTableCount] = {};
  Socket listener = kNoSocket;
  Socket links[2] = {kNoSocket, kNoSocket};
  int8_t current_link = 0;
  std::atomic<int8_t> active_link{-1};
  std::atomic<uint32_t> send_timeouts{0};
  std::atomic<uint32_t> swap_time_ms{0};
  std::atomic<bool> code_changed{false};
  std::atomic<bool> sync_lan_changed{false};
  std::atomic<bool> sending_code{false};
  std::atomic<bool> app_running{false};
  std::atomic<bool> data_pending{false};
  std::atomic<bool> partner_running{false};
  std::atomic<bool> full_transfer{true};
  std::atomic<uint8_t> thread_state{0};  // 1 running, 2 stop requested, 0 stopped
  std::atomic<bool> switch_request{false};
  std::atomic<bool> just_switched{false};
  std::atomic<char> role{'?'};
  // A reset is carried out by the server thread itself, between two turns,
  // so that it never frees what a transfer is sending from.
  std::atomic<bool> reset_request{false};
  std::mutex exchange_lock;  // the copies' (re)allocation against the server thread
  // The cycle end waits on this for the data to go out, rather than polling.
  std::mutex pending_lock;
  std::condition_variable pending_cleared;
  ThreadHandle thread{};
};

RedundancyServer* OpenRedundancyServer(uint32_t argument, uint16_t port);
void CloseRedundancyServer(RedundancyServer* server);
void ResetRedundancyServer(RedundancyServer* server);

void SetServerRole(RedundancyServer* server, char role);
void MarkSwitchedToActive(RedundancyServer* server, uint32_t swap_time_ms);
void NotifyCodeChanged(RedundancyServer* server);
void SetServerAppRunning(RedundancyServer* server, bool running);
bool HasPartner(const RedundancyServer* server);
bool IsPartnerRunning(const RedundancyServer* server);
bool TakeSwitchRequest(RedundancyServer* server);
bool IsSendingCode(const RedundancyServer* server);
uint16_t ActiveLinkNumber(const RedundancyServer* server);
// The local port the server listens on (the system's choice for port 0).
uint16_t RedundancyServerPort(const RedundancyServer* server);

void AttachExchangeData(RedundancyServer* server, uint32_t exchange_size, const Vmdb* vmdb);
void ReleaseExchangeData(RedundancyServer* server);
void ExchangeCycleStart(RedundancyServer* server, const Vmdb* vmdb);
void ExchangeCycleEnd(RedundancyServer* server);

void SetCodeSnapshot(RedundancyServer* server, const BlockManager* blocks);
void ClearCodeSnapshot(RedundancyServer* server);
// CRC and size of the code the server would send: the snapshot, else the
// stored "j8.cod" checked; 0xFFFFFFFF and 0 when there is none. The follower
// asks it without a server.
uint32_t GetCodeCrc(RedundancyServer* server, uint32_t* size);

// The reply text to a redundancy query ("j8red?", "j8red:PASSIVE"); none for
// any other text.
std::optional<std::string> AnswerRedundancyText(RedundancyServer* server, const std::string& query);

}  // namespace velmora
