#pragma once
// Test support for the module libraries: one module node of a library's
// model with the channels a test names (each bound to a variable of its own),
// the module made from the library's descriptor, and its scans as request
// texts or over a real line to modsim.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "module_fixture.h"
#include "module_registry.h"

namespace velmora::modules::testing {

struct ChannelSetup {
  ChannelSetup(std::string name_, uint16_t type_ = kTypeReal, std::string parameters_ = "")
      : name(std::move(name_)), type(type_), parameters(std::move(parameters_)) {}
  std::string name;
  uint16_t type;  // kTypeBool, kTypeInt, kTypeReal, kTypeUdint, kTypeDint
  std::string parameters;
};

struct ModuleSetup {
  std::string model;
  std::string parameters;
  std::vector<ChannelSetup> channels;
  uint16_t address = 1;
  int32_t flags = 0;
  int32_t watchdog_ms = 0;
};

// The serial driver's registry of the program's "VADA/IoDll/", loaded once
// for the process: module libraries stay loaded, as in the driver.
inline serialio::ModuleRegistry& Registry() {
  static auto* registry = new serialio::ModuleRegistry(VELMORA_MODULE_LIBRARY_DIR);
  return *registry;
}

// The registry's entry of a library by its name (without ".dll"), or null.
inline const serialio::ModuleLibraryEntry* FindLibrary(const std::string& name) {
  for (const serialio::ModuleLibraryEntry& entry : Registry().libraries()) {
    if (entry.file == name + ".dll") return &entry;
  }
  return nullptr;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.Install(VELMORA_TEST_IO_DRIVER, kTestDriver);
    ClockFreezeTick(1000);
  }
  void TearDown() override {
    Release();
    ClockReleaseAll();
  }
  void Release() {
    if (module_ != nullptr) module_->Release();
    module_ = nullptr;
  }

  // Builds the node and inits a module of the library on it.
  // A module the registry makes for the model at `version`, initialised.
  bool CreateThroughRegistry(const ModuleSetup& setup, const char* version) {
    Release();
    Build(setup);
    module_ = Registry().CreateModule(setup.model.c_str(), version);
    return module_ != nullptr && module_->Init(built_->vmdb, node_, setup.watchdog_ms, setup.flags);
  }

  bool Create(const LibraryDescriptor& library, const ModuleSetup& setup) {
    Release();
    Build(setup);
    module_ = CreateFamilyModule(library);
    return module_ != nullptr && module_->Init(built_->vmdb, node_, setup.watchdog_ms, setup.flags);
  }

  void Build(const ModuleSetup& setup) {
    const std::vector<void*> nodes = BuildAll({setup});
    node_ = nodes.empty() ? nullptr : nodes[0];
  }

  // One VMDB with a module node for each setup, on one port; the nodes.
  std::vector<void*> BuildAll(const std::vector<ModuleSetup>& setups) {
    tools::IoConfigWriter io;
    io.Driver("Vada_TestIo").Root(1).Group(tools::SerialPortPayload("COM7", "9600", "N,8,1", 0, 0));
    uint16_t next[4] = {1, 1, 1, 1};  // by value table
    variables_.clear();
    for (const ModuleSetup& setup : setups) {
      io.SubGroup(tools::SerialModulePayload(setup.address, setup.model, setup.parameters));
      for (const ChannelSetup& channel : setup.channels) {
        const int table = Table(channel.type);
        const uint16_t index = next[table]++;
        variables_[channel.name] = {channel.type, index};
        io.Channel(channel.type, index, 0, tools::SerialChannelPayload(channel.name, 0x400, channel.parameters));
      }
    }
    tools::CodeImageBuilder image = IoImage();
    image.SetSizing(tools::ValueTable::k8Bit, static_cast<uint16_t>(next[0] + 1), next[0], 0)
        .SetSizing(tools::ValueTable::k16Bit, static_cast<uint16_t>(next[1] + 1), next[1], 0)
        .SetSizing(tools::ValueTable::k32Bit, static_cast<uint16_t>(next[2] + 1), next[2], 0);
    built_ = std::make_unique<IoBuilt>(io.BuildInto(image));
    EXPECT_EQ(built_->result, 0);
    std::vector<void*> nodes;
    if (built_->result != 0) return nodes;
    void* root = IoDriverFindByName(built_->vmdb, "Vada_TestIo");
    for (void* node = IoNodeFirstChild(built_->vmdb, IoNodeFirstChild(built_->vmdb, root)); node != nullptr;
         node = IoNodeNextSibling(built_->vmdb, node)) {
      nodes.push_back(node);
    }
    return nodes;
  }

  static int Table(uint16_t type) {
    if (type == kTypeBool) return 0;
    if (type == kTypeInt) return 1;
    return 2;
  }

  template <class T>
  T& Var(const std::string& name) {
    const auto it = variables_.find(name);
    EXPECT_NE(it, variables_.end()) << name;
    return *static_cast<T*>(VarAddress(built_->vmdb, it->second.first, it->second.second));
  }
  float& Real(const std::string& name) { return Var<float>(name); }
  uint32_t& Udint(const std::string& name) { return Var<uint32_t>(name); }
  int32_t& Dint(const std::string& name) { return Var<int32_t>(name); }
  int16_t& Int(const std::string& name) { return Var<int16_t>(name); }
  uint8_t& Bool(const std::string& name) { return Var<uint8_t>(name); }
  // A variable of any of those types, as a number.
  double Get(const std::string& name) {
    switch (variables_.at(name).first) {
      case kTypeBool: return Bool(name);
      case kTypeInt: return Int(name);
      case kTypeUdint: return Udint(name);
      case kTypeDint: return Dint(name);
      default: return Real(name);
    }
  }
  void Set(const std::string& name, double value) {
    switch (variables_.at(name).first) {
      case kTypeBool: Bool(name) = value != 0; break;
      case kTypeInt: Int(name) = static_cast<int16_t>(value); break;
      case kTypeUdint: Udint(name) = static_cast<uint32_t>(value); break;
      case kTypeDint: Dint(name) = static_cast<int32_t>(value); break;
      default: Real(name) = static_cast<float>(value);
    }
  }

  // The module's requests of one scan, as built (without the CR).
  std::vector<std::string> Scan() {
    module_->GetScanSettings()->BeginScan(ClockTickMs());
    list_.commands.clear();
    module_->BuildCommands(&list_);
    std::vector<std::string> requests;
    for (ModuleCommandInterface* command : list_.commands) {
      char buffer[128] = {};
      EXPECT_EQ(command->BuildRequest(buffer, sizeof buffer), kResultOk);
      requests.emplace_back(buffer, std::strlen(buffer) - 1);
    }
    return requests;
  }
  // The reply (without CR) to the request `index` of the last Scan.
  ModuleResult Reply(size_t index, const std::string& text) {
    char reply[128] = {};
    std::snprintf(reply, sizeof reply, "%s\r", text.c_str());
    return list_.commands.at(index)->ParseReply(reply, sizeof reply);
  }

  test_plugins::PluginLayout layout_;
  IoHooks hooks_;
  std::unique_ptr<IoBuilt> built_;
  void* node_ = nullptr;
  RemoteModule* module_ = nullptr;
  TestList list_;
  std::map<std::string, std::pair<uint16_t, uint16_t>> variables_;
};

// The requests joined by blanks, for compact expectations.
inline std::string Joined(const std::vector<std::string>& requests) {
  std::string text;
  for (const std::string& request : requests) text += (text.empty() ? "" : " ") + request;
  return text;
}

}  // namespace velmora::modules::testing
