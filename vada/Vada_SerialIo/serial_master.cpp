/*
 * Turns one configured port into a running poll loop. Configure reads the settings, builds the
 * scanner, binds the modules and starts a thread that waits; Start opens the line and only then
 * lets the thread scan. The two sides signal through state_: the thread polls on run, waits on
 * idle and ends on anything else. Stop, also called by the destructor, requests the end and joins
 * the thread before closing the line. While idle_ stays set, no thread is made and the line is not
 * opened.
 */
#include "serial_master.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/driver_trace.h"
#include "foundation/io_config.h"
#include "foundation/io_node_access.h"
#include "kovsdk/kovsdk.h"
#include "module_registry.h"

namespace velmora::serialio {
namespace {

// SerialPortConfig: port, baud, frame (8 characters each), i32 checksum flag,
// i32 host-watchdog seconds.
constexpr uint32_t kPortTextSize = 8;
constexpr uint32_t kPortConfigSize = 32;
// ModuleConfig: u16 address, then series, kind, model, version (16 each).
constexpr uint32_t kModuleTextSize = 16;
// The fields follow the 2-byte address without padding: kind at 18, model at 34, version at 50,
// end at 66.
constexpr uint32_t kKindField = 2 + kModuleTextSize;
constexpr uint32_t kModelField = 2 + 2 * kModuleTextSize;
constexpr uint32_t kVersionField = 2 + 3 * kModuleTextSize;
constexpr uint32_t kModuleFixedSize = 2 + 4 * kModuleTextSize;
constexpr size_t kMostOpenText = 31;
constexpr uint32_t kMostSlots = 256;
// 2147483 seconds, so that the milliseconds still fit the int32_t handed to each module's Init.
constexpr int32_t kMostWatchdogSeconds = INT32_MAX / 1000;

// The node's payload copied into `out` (zero-filled), at most `size` bytes
// and never past the node's record.
bool CopyPayload(Vmdb* engine, const void* node, uint8_t* out, uint32_t size) {
  std::memset(out, 0, size);
  const IoConfigRecord* record = IoNodeRecord(engine, node);
  const uint8_t* payload = IoNodePayload(engine, node);
  if (record == nullptr || payload == nullptr) return false;
  const auto offset = static_cast<uint32_t>(payload - reinterpret_cast<const uint8_t*>(record));
  // A record that ends at or before its payload counts as an empty payload: the zeros stay and the
  // copy succeeds. With size 40 and offset 8, at most 32 bytes are copied.
  if (record->size <= offset) return true;
  const uint32_t available = record->size - offset;
  std::memcpy(out, payload, available < size ? available : size);
  return true;
}

// A text that fills its field has no terminator, so the length is bounded by the field size.
std::string Text(const uint8_t* field, uint32_t size) {
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}

int32_t Int32At(const uint8_t* bytes) {
  int32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

PortConfig ReadPortConfig(Vmdb* engine, const void* node) {
  uint8_t bytes[kPortConfigSize];
  // The result is not needed: a node without a payload leaves zeros, which read as empty texts and
  // make the port the internal line.
  CopyPayload(engine, node, bytes, sizeof bytes);
  return {Text(bytes, kPortTextSize), Text(bytes + kPortTextSize, kPortTextSize),
          Text(bytes + 2 * kPortTextSize, kPortTextSize), Int32At(bytes + 24), Int32At(bytes + 28)};
}

}  // namespace

// Counts leading slots only: with slots 0 and 1 invalid and a module in slot 2 the answer is 2,
// whatever follows. An SDK error also ends the count, and the limit of 256 keeps the slot number
// within its 8-bit argument.
uint16_t CountUnusedSlots() {
  uint16_t unused = 0;
  while (unused < kMostSlots) {
    char name[17] = {};  // the SDK fills at most 16 bytes
    if (kov_GetModuleName(static_cast<uint8_t>(unused), name) != 0 || strcasecmp(name, "Invalid slot") != 0) break;
    ++unused;
  }
  return unused;
}

SerialMaster::SerialMaster(Vmdb* engine, void* node, std::unique_ptr<PortIo> io, ModuleRegistry* registry)
    : engine_(engine), node_(node), io_(io ? std::move(io) : std::make_unique<SerialLineIo>()), registry_(registry) {}

SerialMaster::~SerialMaster() {
  // The poll thread works through scanner_, so it must have ended before the scanner and its
  // modules go.
  Stop();
  scanner_.reset();
}

bool SerialMaster::Configure() {
  if (node_ == nullptr) {
    vada::DriverTracePrintf("Invalid master node.");
    return false;
  }
  config_ = ReadPortConfig(engine_, node_);
  line_.onboard = strcasecmp(config_.port.c_str(), "ONBOARD") == 0;
  int number = 0;
  // "COM3" gives 3; a text that does not match leaves 0 and, like "COM0", selects the internal
  // line.
  std::sscanf(config_.port.c_str(), "COM%d", &number);
  line_.internal = number == 0 || line_.onboard;
  if (line_.internal) {
    // The internal line ignores the configured settings, and its zero watchdog means no host-alive
    // broadcast.
    config_ = {"COM0", "115200", "N,8,1", 0, 0};
    line_.slot_offset = CountUnusedSlots();
  }
  line_.port_text = config_.port;
  line_.flags = (line_.internal ? modules::kFlagNoAddressCheck : 0) | (config_.checksum != 0 ? modules::kFlagChecksum : 0);
  // A negative time counts as none; a time beyond what milliseconds hold, as the longest.
  const int32_t watchdog_s = config_.watchdog_s < 0 ? 0 : config_.watchdog_s > kMostWatchdogSeconds ? kMostWatchdogSeconds : config_.watchdog_s;
  line_.watchdog_ms = static_cast<uint32_t>(watchdog_s) * 1000;
  // The scanner keeps its own copy of line_, so every field must be final by here.
  scanner_ = std::make_unique<PortScanner>(*io_, lock_, state_, line_);
  BindModules();
  if (!idle_) {
    // Set before the thread starts, because a thread that finds neither run nor idle ends at once.
    state_.store(kPollIdle);
    has_thread_ = StartJoinableThread(&SerialMaster::PollThread, this, kPriorityNormal, &thread_);
  }
  return true;
}

void SerialMaster::BindModules() {
  for (void* child = IoNodeFirstChild(engine_, node_); child != nullptr; child = IoNodeNextSibling(engine_, child)) {
    uint8_t bytes[kModuleFixedSize];
    if (!CopyPayload(engine_, child, bytes, sizeof bytes)) continue;
    const std::string kind = Text(bytes + kKindField, kModuleTextSize);
    const std::string model = Text(bytes + kModelField, kModuleTextSize);
    const std::string version = Text(bytes + kVersionField, kModuleTextSize);
    if (strcasecmp(model.c_str(), "EMPTY") == 0 || strcasecmp(kind.c_str(), "CONTROLLER") == 0) continue;
    // The shared registry is reached only when a module has to be bound, as its first use scans
    // the library folder.
    ModuleRegistry& registry = registry_ != nullptr ? *registry_ : ModuleRegistry::Instance();
    modules::RemoteModule* module = registry.CreateModule(model.c_str(), version.c_str());
    if (module == nullptr) {
      vada::DriverTracePrintf("Search %s %s fail.", model.c_str(), version.c_str());
      continue;
    }
    // Cleared before Init: a port whose modules all fail to initialise still gets its thread and
    // opens its line.
    idle_ = false;
    if (!module->Init(engine_, child, static_cast<int32_t>(line_.watchdog_ms), line_.flags)) {
      vada::DriverTracePrintf("Initial %s %s fail", model.c_str(), version.c_str());
      module->Release();
      continue;
    }
    scanner_->AddModule(module);
  }
}

std::string SerialMaster::OpenText() const {
  std::string text = config_.port + "," + config_.baud + "," + config_.frame;
  if (text.size() > kMostOpenText) text.resize(kMostOpenText);
  return text;
}

bool SerialMaster::Start() {
  if (idle_) return true;
  if (!has_thread_) {
    vada::DriverTracePrintf("Communication thread not created. Stop open.");
    return false;
  }
  const std::string text = OpenText();
  if (!io_->Open(text.c_str())) {
    vada::DriverTracePrintf("%s opened fail.", text.c_str());
    return false;
  }
  // Released only after the line is open, so the first pass never meets a closed port.
  state_.store(kPollRun);
  return true;
}

void SerialMaster::Stop() {
  if (idle_) return;
  if (has_thread_) {
    state_.store(kPollStopRequest);
    // The join comes before the close because the thread may still be reading or writing the line.
    JoinThread(thread_);
    has_thread_ = false;
  }
  io_->Close();
}

void SerialMaster::ExchangeModules() {
  if (scanner_) scanner_->ExchangeModules();
}

uint32_t SerialMaster::PollThread(void* argument) {
  auto* master = static_cast<SerialMaster*>(argument);
  for (;;) {
    const int32_t state = master->state_.load();
    if (state == kPollRun) {
      master->scanner_->Pass();
    } else if (state != kPollIdle) {
      master->state_.store(kPollStopped);
      return 0;
    }
    // Waits one step after each pass as well as when idle, so a port with nothing due does not
    // spin.
    master->io_->Pause();
  }
}

}  // namespace velmora::serialio
