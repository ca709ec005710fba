#pragma once
// Test support for the slot I/O driver: the built library in a program
// directory of the test's own, loaded and driven by the engine's driver table
// against the process's simulated backplane, with the traces it sends.
//
// Variables of the test applications: BOOL 1-63 (inputs and outputs as the
// test binds them), 32-bit 1-63 (UDINT card states, DINT and REAL values),
// STRING 1 of 15 characters and STRING 2 of 2 (detected models).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/io_node_access.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "io_built_vmdb.h"
#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_backplane.h"
#include "kovsdk/kovsdk_sim.h"
#include "codeimage/slot_config_writer.h"
#include "slot_records.h"

namespace velmora::vada::testing {

inline constexpr char kSlotIo[] = "VADA/Vada_SlotIo.dll";

using tools::SlotChannelPayload;
using tools::SlotModuleId;
using tools::SlotModulePayload;

// The parameter text of an analog channel.
inline std::string Parameters(const std::string& range, const std::string& form) {
  return "{\"rt\": \"" + range + "\", \"vf\": \"" + form + "\"}";
}

// The configuration tree of one driver declaration.
class SlotTree {
 public:
  // Starts with a declaration, its root and a group, unless told not to.
  explicit SlotTree(bool with_root = true) {
    if (with_root) io_.Driver("Vada_SlotIo").Root(1).Group();
  }
  tools::IoConfigWriter& io() { return io_; }
  SlotTree& Group() {
    io_.Group();
    return *this;
  }
  SlotTree& Card(uint16_t slot, uint32_t module_id, const std::string& series = "quedd") {
    io_.SubGroup(SlotModulePayload(slot, series, SlotModuleId(module_id)));
    return *this;
  }
  SlotTree& CardWith(uint16_t slot, const std::string& series, const std::string& parameters) {
    io_.SubGroup(SlotModulePayload(slot, series, parameters));
    return *this;
  }
  // A channel of the card above bound to a variable.
  SlotTree& Channel(uint32_t code, uint16_t type_code, uint16_t index) {
    io_.Channel(type_code, index, 0, SlotChannelPayload(code));
    return *this;
  }
  SlotTree& Bool(uint32_t code, uint16_t index) { return Channel(code, kTypeBool, index); }
  // A channel with its parameter text.
  SlotTree& Channel(uint32_t code, uint16_t type_code, uint16_t index, const std::string& parameters) {
    io_.Channel(type_code, index, 0, SlotChannelPayload(code, parameters));
    return *this;
  }
  // The three status channels: present BOOL, model STRING, state UDINT.
  SlotTree& Status(uint16_t bool_index, uint16_t string_index, uint16_t udint_index) {
    return Bool(0x400, bool_index).Channel(0x401, kTypeString, string_index).Channel(0x402, kTypeUdint, udint_index);
  }
  std::vector<uint8_t> Image() const {
    tools::CodeImageBuilder b = IoImage();
    b.SetSizing(tools::ValueTable::k8Bit, 64, 63, 0).SetSizing(tools::ValueTable::k32Bit, 64, 63, 0);
    b.SetSizing(tools::ValueTable::kString, 3, 2, 0).AddStringSize(15).AddStringSize(2);
    return io_.BuildInto(b);
  }

 private:
  tools::IoConfigWriter io_;
};

class SlotIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KOVSDK_BACKPLANE");
    kovsim_Reload();
    kovsim_BackplaneReset();
    layout_.Install(VELMORA_SLOTIO_DRIVER, kSlotIo);
    Traces().clear();
    SetTraceOutput(&CaptureTrace);
  }
  void TearDown() override {
    if (built_ != nullptr && built_->vmdb != nullptr) IoDriversClose(built_->vmdb);
    built_.reset();
    kovsim_Reload();
  }

  // Builds the VMDB, which loads and opens the driver.
  Vmdb* Open(const SlotTree& tree) {
    built_ = std::make_unique<IoBuilt>(tree.Image());
    EXPECT_EQ(built_->result, 0);
    return built_->vmdb;
  }
  void Exchange(uint32_t cycles = 1) {
    for (uint32_t i = 0; i < cycles; ++i) IoDriversExchange(built_->vmdb, 1000 + i);
  }
  void Close() { IoDriversClose(built_->vmdb); }

  uint8_t& BoolVar(uint16_t index) const {
    return *static_cast<uint8_t*>(VarAddress(built_->vmdb, kTypeBool, index));
  }
  uint32_t Udint(uint16_t index) const {
    return *static_cast<uint32_t*>(VarAddress(built_->vmdb, kTypeUdint, index));
  }
  int32_t& Dint(uint16_t index) const { return *static_cast<int32_t*>(VarAddress(built_->vmdb, kTypeDint, index)); }
  float& Real(uint16_t index) const { return *static_cast<float*>(VarAddress(built_->vmdb, kTypeReal, index)); }
  std::string Text(uint16_t index) const {
    const auto* value = static_cast<const uint8_t*>(VarAddress(built_->vmdb, kTypeString, index));
    return std::string(reinterpret_cast<const char*>(value + 2), value[1]);
  }
  // Forces BOOL index (the driver must leave it alone).
  void LockBool(uint16_t index) const { VmdbTableData(built_->vmdb, kTableLockFlags)[index] |= kLock8Bit; }

  // The card nodes in tree order.
  std::vector<CardNode*> CardNodes() const {
    std::vector<CardNode*> nodes;
    void* root = IoDriverFindByName(built_->vmdb, "Vada_SlotIo");
    for (void* group = IoNodeFirstChild(built_->vmdb, root); group != nullptr;
         group = IoNodeNextSibling(built_->vmdb, group)) {
      for (void* card = IoNodeFirstChild(built_->vmdb, group); card != nullptr;
           card = IoNodeNextSibling(built_->vmdb, card)) {
        nodes.push_back(static_cast<CardNode*>(card));
      }
    }
    return nodes;
  }

  // Present, model and state of the status channels bound to BOOL b,
  // STRING s, UDINT u, as "1 Q09 0".
  std::string StatusOf(uint16_t b, uint16_t s, uint16_t u) const {
    return std::to_string(BoolVar(b)) + " " + Text(s) + " " + std::to_string(Udint(u));
  }

  // Cards into their slots, with a fresh call log.
  static void Cards(std::initializer_list<std::pair<uint32_t, const char*>> cards) {
    for (const auto& [slot, model] : cards) kovsim_SetCard(slot, model);
    kovsim_ClearCallLog();
  }
  static uint32_t Calls(const char* function, int32_t slot = -1) { return kovsim_CallCount(function, slot); }
  static std::string CallLog() {
    std::string text(kovsim_CallLog(nullptr, 0) + 1, '\0');
    text.resize(kovsim_CallLog(text.data(), static_cast<uint32_t>(text.size())));
    return text;
  }

  static std::vector<std::string>& Traces() {
    static std::vector<std::string> traces;
    return traces;
  }
  static void CaptureTrace(const char* text) { Traces().push_back(text); }

  test_plugins::PluginLayout layout_;
  IoHooks hooks_;
  std::unique_ptr<IoBuilt> built_;
};

}  // namespace velmora::vada::testing
