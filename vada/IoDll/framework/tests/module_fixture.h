#pragma once
// Test support for the module object and its system group: one module node
// in a VMDB built with the test I/O driver's tree (its module-level channels
// bound to variables), two small libraries (a Brask and a Tolm one) whose
// channel groups only log their calls, and a master that scans a module over
// a serial line the way the serial driver does, on a tick the test drives.
//
// Variables: UDINT 1 result ("Error code" or "Connect State"), UDINT 2 "Scan
// Time", BOOL 1 "On Call", BOOL 2 "Reset Watchdog".
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/serial_config_writer.h"
#include "family_module.h"
#include "foundation/io_node_access.h"
#include "foundation/os_clock.h"
#include "foundation/serial_port.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "io_built_vmdb.h"

namespace velmora::modules::testing {

inline std::vector<std::string>& GroupCalls() {
  static std::vector<std::string> calls;
  return calls;
}

// A channel group that logs its calls as "AI:init 6", "DO:cycle" and answers
// Changed as told.
template <char... Name>
class LoggingGroup final : public ModuleGroup {
 public:
  static inline bool changed = false;
  static ModuleGroup* Create() { return new LoggingGroup; }
  bool Init(const GroupContext& context, uint8_t count) override {
    Log("init " + std::to_string(count) + " @" + std::to_string(context.command_address));
    return true;
  }
  bool Changed() override { return changed; }
  void AddInitCommands(CommandList*) override { Log("init commands"); }
  void AddCycleCommands(CommandList*) override { Log("cycle commands"); }
  void Exchange() override { Log("exchange"); }

 private:
  static void Log(const std::string& what) { GroupCalls().push_back(std::string{Name...} + ":" + what); }
};
using InputGroup = LoggingGroup<'A', 'I'>;
using OutputGroup = LoggingGroup<'D', 'O'>;

inline const char* const kBraskNames[] = {"Brask-Test", "Brask-Test2"};
inline const ModelEntry<2> kBraskModels[] = {{"B08P", {2, 6}}, {"B08P", {4, 8}}};
inline const GroupEntry kGroups[] = {{GroupRole::kAnalogInput, &InputGroup::Create},
                                    {GroupRole::kDigitalOutput, &OutputGroup::Create}};
inline const LibraryDescriptor kBrask = {
    "1.2.4", kBraskNames, 2, kBraskModels, kGroups, 2,
    {Series::kBrask, "F", 'I', TypeCodeSource::kReadBack, FormatLayout::kBit5, SettingSource::kNone}};

inline const char* const kTolmNames[] = {"Tolm-Test"};
inline const ModelEntry<2> kTolmModels[] = {{"T01", {8, 6}}};
inline const LibraryDescriptor kTolm = {
    "1.0.1", kTolmNames, 1, kTolmModels, kGroups, 2,
    {Series::kTolm, "F", '\0', TypeCodeSource::kZero, FormatLayout::kBit5, SettingSource::kNone}};

// A command list as the serial driver keeps it.
class TestList final : public CommandList {
 public:
  void Append(ModuleCommandInterface* command) override { commands.push_back(command); }
  std::vector<ModuleCommandInterface*> commands;
};

struct ModuleNode {
  uint16_t address = 1;
  std::string model = "Brask-Test";
  std::string parameters = "0,On Call,200,3,1000";
  std::string result_channel = "Error code";
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.Install(VELMORA_TEST_IO_DRIVER, kTestDriver);
    GroupCalls().clear();
    InputGroup::changed = true;
    OutputGroup::changed = false;
    ClockFreezeTick(1000);
  }
  void TearDown() override {
    if (module_ != nullptr) module_->Release();
    ClockReleaseAll();
  }

  // The VMDB with the module node; the node's private area.
  void* Build(const ModuleNode& module) {
    tools::IoConfigWriter io;
    io.Driver("Vada_TestIo").Root(1).Group(tools::SerialPortPayload("COM7", "9600", "N,8,1", 0, 0));
    io.SubGroup(tools::SerialModulePayload(module.address, module.model, module.parameters));
    io.Channel(kTypeUdint, 1, 0, tools::SerialChannelPayload(module.result_channel));
    io.Channel(kTypeUdint, 2, 0, tools::SerialChannelPayload("Scan Time"));
    io.Channel(kTypeBool, 1, 0, tools::SerialChannelPayload("On Call"));
    io.Channel(kTypeBool, 2, 0, tools::SerialChannelPayload("Reset Watchdog"));
    tools::CodeImageBuilder image = IoImage();
    image.SetSizing(tools::ValueTable::k8Bit, 4, 3, 0).SetSizing(tools::ValueTable::k32Bit, 4, 3, 0);
    built_ = std::make_unique<IoBuilt>(io.BuildInto(image));
    EXPECT_EQ(built_->result, 0);
    void* root = IoDriverFindByName(built_->vmdb, "Vada_TestIo");
    node_ = IoNodeFirstChild(built_->vmdb, IoNodeFirstChild(built_->vmdb, root));
    return node_;
  }

  // Builds the node and inits a module of the library on it.
  bool Create(const LibraryDescriptor& library, const ModuleNode& module, int32_t watchdog_ms = 0,
              int32_t flags = 0) {
    if (module_ != nullptr) module_->Release();
    Build(module);
    module_ = CreateFamilyModule(library);
    return module_->Init(built_->vmdb, node_, watchdog_ms, flags);
  }

  Vmdb* vmdb() const { return built_->vmdb; }
  uint32_t Udint(uint16_t index) const { return *static_cast<uint32_t*>(VarAddress(vmdb(), kTypeUdint, index)); }
  uint8_t& Bool(uint16_t index) const { return *static_cast<uint8_t*>(VarAddress(vmdb(), kTypeBool, index)); }
  ScanSettings& settings() const { return *module_->GetScanSettings(); }

  // The module's requests of one scan, as built (without the CR), after
  // recording the scan's start as the driver does.
  std::vector<std::string> Scan() {
    settings().BeginScan(ClockTickMs());
    TestList list;
    module_->BuildCommands(&list);
    std::vector<std::string> requests;
    for (ModuleCommandInterface* command : list.commands) {
      char buffer[128] = {};
      EXPECT_EQ(command->BuildRequest(buffer, sizeof buffer), kResultOk);
      requests.emplace_back(buffer, std::strlen(buffer) - 1);
    }
    return requests;
  }

  test_plugins::PluginLayout layout_;
  IoHooks hooks_;
  std::unique_ptr<IoBuilt> built_;
  void* node_ = nullptr;
  RemoteModule* module_ = nullptr;
};

// The serial driver's exchange of one scan on a real line: each request sent,
// its reply read until complete or the module's time-out, repeated as often as
// the retry count allows; the result after every request goes into the
// settings, and a request that still fails ends the scan.
class LineMaster {
 public:
  // COM<n> as the pty pair of the test mapped it.
  explicit LineMaster(int com_number) {
    SerialInit(&port_);
    const std::string config = "COM" + std::to_string(com_number) + ",9600,N,8,1";
    opened_ = SerialOpen(&port_, config.c_str()) == 1;
  }
  ~LineMaster() { SerialClose(&port_); }
  bool opened() const { return opened_; }

  // One scan of the module; the last result.
  int32_t ScanModule(RemoteModule* module) {
    ScanSettings* settings = module->GetScanSettings();
    settings->BeginScan(ClockTickMs());
    TestList list;
    module->BuildCommands(&list);
    int32_t result = kResultOk;
    for (ModuleCommandInterface* command : list.commands) {
      for (int32_t attempt = 0; attempt <= settings->retries.load(); ++attempt) {
        result = Exchange(command, settings->timeout_ms.load());
        settings->last_result.store(result);
        if (result == kResultOk) break;
      }
      if (result != kResultOk) break;
    }
    return result;
  }

 private:
  int32_t Exchange(ModuleCommandInterface* command, int32_t timeout_ms) {
    char request[128] = {};
    const ModuleResult built = command->BuildRequest(request, sizeof request);
    if (built != kResultOk) return built;
    char scratch[128];
    while (SerialRead(&port_, sizeof scratch, scratch) > 0) {
    }  // what a late reply left on the line
    SerialWrite(&port_, static_cast<uint16_t>(std::strlen(request)), request);
    char reply[128] = {};
    uint32_t length = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (length >= sizeof reply - 1) return kResultBufferFull;
      length += SerialRead(&port_, static_cast<uint16_t>(sizeof reply - 1 - length), reply + length);
      const ModuleResult result = command->ParseReply(reply, sizeof reply);
      if (result != kResultIncomplete) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return kResultTimeout;
  }

  SerialPort port_{};
  bool opened_ = false;
};

}  // namespace velmora::modules::testing
