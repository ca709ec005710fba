/*
 * Runs one poll step at a time: each Pass sends the host-alive broadcast if due, takes the next
 * due module and works through its commands by request and reply. All exchanges share the
 * scanner's two fixed areas, so one is under way at a time and a host-alive build overwrites the
 * last request text. ScanModule turns each outcome into an advance, a retry or a trace that ends
 * the scan, and stores it in the module's scan settings. A stop request makes it return early,
 * leaving the stored result as it was.
 */
#include "port_scanner.h"

#include <cstring>
#include <vector>

#include "common/driver_trace.h"
#include "foundation/os_clock.h"
#include "kovsdk/kovsdk.h"

namespace velmora::serialio {
namespace {

using modules::kResultBufferFull;
using modules::kResultIncomplete;
using modules::kResultOk;
using modules::kResultTimeout;
using modules::ModuleCommandInterface;
using modules::ModuleResult;
using modules::RemoteModule;

// Indexed by scan class. With modules of every class constantly due, a round serves classes 0, 0,
// 0, 1, 1, 2.
constexpr int32_t kBudgets[PortScanner::kClassCount] = {3, 2, 1};
// Reads that drop pending input before a request: a line that never stops
// talking cannot hold the thread.
constexpr int kMostDrainReads = 64;

class ScanList final : public modules::CommandList {
 public:
  void Append(ModuleCommandInterface* command) override { commands.push_back(command); }
  std::vector<ModuleCommandInterface*> commands;
};

}  // namespace

PortScanner::PortScanner(PortIo& io, vada::DriverLock& lock, const std::atomic<int32_t>& state,
                         const LineSettings& line)
    : io_(io), lock_(lock), state_(state), line_(line) {
  if (line_.watchdog_ms != 0) host_alive_ = std::make_unique<HostAliveCommand>(line_.flags);
  for (int32_t i = 0; i < kClassCount; ++i) lists_[i] = std::make_unique<PollList>(kBudgets[i]);
}

// Reset by hand because an array's elements are destroyed last to first, which would release class
// 2 before class 0.
PortScanner::~PortScanner() {
  for (auto& list : lists_) list.reset();
}

void PortScanner::AddModule(RemoteModule* module) {
  if (module == nullptr) return;
  const int32_t scan_class = module->GetScanSettings()->scan_class.load();
  lists_[scan_class >= 0 && scan_class < kClassCount ? scan_class : modules::kScanContinuous]->Add(module);
}

size_t PortScanner::ModuleCount() const {
  size_t count = 0;
  for (const auto& list : lists_) count += list->size();
  return count;
}

void PortScanner::Pass() {
  SendHostAlive();
  NextModule();
  if (current_ != nullptr) ScanModule(current_);
}

void PortScanner::ExchangeModules() {
  vada::DriverLockGuard guard(lock_);
  for (auto& list : lists_) list->ExchangeAll();
}

// Address 3 with 2 unused leading slots gives slot 5, or slot 4 when the port is onboard.
uint8_t PortScanner::BackplaneSlot(int32_t address) const {
  return static_cast<uint8_t>(address + line_.slot_offset - (line_.onboard ? 1 : 0));
}

// Lower classes are asked first on every call, and their budgets are what let the higher ones
// through. When no list gives a module, current_ is left null, the budgets are refilled and that
// pass scans nothing; the next one begins a new round.
void PortScanner::NextModule() {
  vada::DriverLockGuard guard(lock_);
  for (auto& list : lists_) {
    current_ = list->NextDue();
    if (current_ != nullptr) return;
  }
  for (auto& list : lists_) list->ResetBudget();
}

void PortScanner::SendHostAlive() {
  if (!host_alive_) return;
  // A watchdog of 5000 ms gives a broadcast once 2500 ms have gone by since the last one.
  if (ClockTickMs() - last_alive_ < line_.watchdog_ms / 2) return;
  ModuleResult built = kResultOk;
  if (!SendRequest(host_alive_.get(), &built)) return;
  last_alive_ = ClockTickMs();
  io_.Pause();
}

void PortScanner::ScanModule(RemoteModule* module) {
  modules::ScanSettings* settings = module->GetScanSettings();
  // The allowance is for the whole scan, not for each command: with 2 retries, the third failure
  // ends the scan even if each one hit a different command.
  int32_t allowance = settings->retries.load();
  {
    vada::DriverLockGuard guard(lock_);
    settings->BeginScan(ClockTickMs());
  }
  ScanList list;
  module->BuildCommands(&list);
  size_t next = 0;
  // The index advances only on success, so a failed command goes through slot selection, build and
  // send again. A null entry ends the list early.
  while (next < list.commands.size() && list.commands[next] != nullptr) {
    ModuleCommandInterface* command = list.commands[next];
    if (line_.internal) kov_ChangeSlot(BackplaneSlot(settings->address.load()));
    // Must come before SendRequest: the broadcast is built in request_ too, and would replace the
    // text that the retry and error traces print.
    SendHostAlive();
    // Cleared for each attempt, so the parser finds NUL after the received bytes and nothing of an
    // earlier reply.
    std::memset(reply_, 0, sizeof reply_);
    reply_length_ = 0;
    ModuleResult result = kResultOk;
    if (!SendRequest(command, &result)) return;
    if (result == kResultOk) {
      const uint32_t start = ClockTickMs();
      const auto timeout = static_cast<uint32_t>(settings->timeout_ms.load());
      // The line is read before the time is checked, so a reply completed during the last wait is
      // still accepted.
      while ((result = ReceiveReply(command)) == kResultIncomplete) {
        if (Stopping()) return;
        if (ClockTickMs() - start >= timeout) {
          result = kResultTimeout;
          break;
        }
        io_.Pause();
      }
    }
    settings->last_result.store(result);
    if (result == kResultOk) {
      ++next;
    } else if (allowance > 0) {
      vada::DriverTracePrintf("%s Retry: %s", line_.port_text.c_str(), request_);
      --allowance;
    } else {
      Report(result);
      return;
    }
  }
}

bool PortScanner::SendRequest(ModuleCommandInterface* command, ModuleResult* built) {
  std::memset(request_, 0, sizeof request_);
  {
    vada::DriverLockGuard guard(lock_);
    *built = command->BuildRequest(request_, sizeof request_);
  }
  // A request that could not be built is not sent: it fails as it stands.
  if (*built != kResultOk) return true;
  DropPendingInput();
  const auto length = static_cast<uint32_t>(strnlen(request_, sizeof request_));
  uint32_t sent = 0;
  // The queue may take only part: of 10 bytes with 4 taken, the next write starts at byte 4 with 6
  // left.
  while ((sent += io_.Write(request_ + sent, length - sent)) < length) {
    if (Stopping()) return false;
    io_.Pause();
  }
  return true;
}

ModuleResult PortScanner::ReceiveReply(ModuleCommandInterface* command) {
  // The last byte of the area always stays NUL: a reply that fills the rest
  // without its CR cannot be completed.
  if (reply_length_ >= sizeof reply_ - 1) return kResultBufferFull;
  // Bytes collect across calls, and the command is shown the whole area each time until it no
  // longer answers incomplete.
  reply_length_ += io_.Read(reply_ + reply_length_, sizeof reply_ - 1 - reply_length_);
  vada::DriverLockGuard guard(lock_);
  return command->ParseReply(reply_, sizeof reply_);
}

void PortScanner::DropPendingInput() {
  char scratch[kAreaSize];
  for (int i = 0; i < kMostDrainReads && io_.Read(scratch, sizeof scratch) > 0; ++i) {
  }
}

void PortScanner::Report(ModuleResult result) const {
  const char* port = line_.port_text.c_str();
  switch (result) {
    case modules::kResultMismatch:
      vada::DriverTracePrintf("Module mismatch: %s, %s, %s", port, request_, reply_);
      break;
    case kResultTimeout:
      vada::DriverTracePrintf("Timeout: %s, %s", port, request_);
      break;
    case kResultBufferFull:
      vada::DriverTracePrintf("Buffer full: %s, %s, %s", port, request_, reply_);
      break;
    case modules::kResultChecksum:
      vada::DriverTracePrintf("Checksum error: %s, %s, %s", port, request_, reply_);
      break;
    case modules::kResultCommandError:
      vada::DriverTracePrintf("Command error: %s, %s, %s", port, request_, reply_);
      break;
    case modules::kResultError:
      vada::DriverTracePrintf("Error: %s, %s, %s", port, request_, reply_);
      break;
    default:
      break;
  }
}

}  // namespace velmora::serialio
