// Fuzz target of the poll thread's reply handling: one scan of a module with
// real protocol commands on a line in memory, whose answers are the input.
// Byte 0 chooses the flags and the retry count; the rest is split at 0xFF
// into one answer per request sent, each split at 0xFE into the pieces that
// arrive with one read. The scan must end, send no more requests than its
// allowance permits, and leave a result the protocol defines.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "foundation/os_clock.h"
#include "port_scanner.h"
#include "system_commands.h"

namespace {

using namespace velmora;
using namespace velmora::modules;

class FuzzLine final : public serialio::PortIo {
 public:
  std::deque<std::string> answers;
  std::deque<std::string> input;
  uint32_t requests = 0;

  bool Open(const char*) override { return true; }
  void Close() override {}
  uint32_t Write(const char* bytes, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) {
      if (bytes[i] != '\r') continue;
      ++requests;
      if (answers.empty()) continue;
      const std::string answer = answers.front();
      answers.pop_front();
      size_t start = 0;
      for (size_t at; (at = answer.find('\xFE', start)) != std::string::npos; start = at + 1) {
        input.push_back(answer.substr(start, at - start));
      }
      input.push_back(answer.substr(start));
    }
    return count;
  }
  uint32_t Read(char* buffer, uint32_t count) override {
    while (!input.empty() && input.front().empty()) input.pop_front();
    if (input.empty()) return 0;
    std::string& piece = input.front();
    const uint32_t n = piece.size() < count ? static_cast<uint32_t>(piece.size()) : count;
    std::memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    return n;
  }
  void Pause() override { ClockStepTick(1); }
};

class FuzzModule final : public RemoteModule {
 public:
  FuzzModule(int32_t flags, int32_t retries) : name_(1, flags), reset_(1, flags) {
    name_.Set("B08P");
    settings_.retries.store(retries);
    settings_.timeout_ms.store(5);
    settings_.scan_class.store(kScanContinuous);
  }
  ~FuzzModule() = default;
  bool Init(Vmdb*, void*, int32_t, int32_t) override { return true; }
  void Release() override {}
  ScanSettings* GetScanSettings() override { return &settings_; }
  bool IsDue() override { return true; }
  void BuildCommands(CommandList* list) override {
    list->Append(&name_);
    list->Append(&reset_);
    list->Append(&name_);
  }
  void Exchange() override {}

 private:
  ScanSettings settings_;
  ReadModuleNameCommand name_;
  ResetWatchdogCommand reset_;
};

bool IsDefinedResult(int32_t r) { return r == kResultOk || r == kResultMismatch || (r >= 100 && r <= 106); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t choice = size > 0 ? data[0] : 0;
  const int32_t flags = choice & (kFlagNoAddressCheck | kFlagChecksum);
  const int32_t retries = (choice >> 2) & 3;
  FuzzLine line;
  const std::string rest(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
  size_t start = 0;
  for (size_t at; (at = rest.find('\xFF', start)) != std::string::npos; start = at + 1) {
    line.answers.push_back(rest.substr(start, at - start));
  }
  line.answers.push_back(rest.substr(start));

  ClockFreezeTick(0xFFFFFFF0u);
  vada::DriverLock lock;
  std::atomic<int32_t> state{serialio::kPollRun};
  FuzzModule module(flags, retries);
  {
    serialio::PortScanner scanner(line, lock, state, {"COM1", false, false, 0, flags, 0});
    scanner.AddModule(&module);
    scanner.Pass();
  }
  if (!IsDefinedResult(module.GetScanSettings()->last_result.load())) __builtin_trap();
  if (line.requests > 3 + static_cast<uint32_t>(retries)) __builtin_trap();
  ClockReleaseAll();
  return 0;
}
