#pragma once
// Test support for the Modbus blocks: a VMDB built with the Modbus services
// from an image that holds the given Modbus section and room for the blocks'
// variables, and block instances run on it as the cycle runs them, with the
// parameter words behind their count word.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_test_support.h"
#include "codeimage/modbus_section_writer.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "modbus/tests/modbus_fixture.h"

namespace velmora::testing {

// Variables: 64 in the 8-bit table, 600 in the 16-bit one (register arrays
// from 100 on), 32 DINTs and TIMEs, four STRINGs of 40 characters.
inline std::vector<uint8_t> ModbusBlockImage(tools::ModbusSectionWriter& modbus) {
  tools::CodeImageBuilder b = StartableImage();
  b.SetSizing(tools::ValueTable::k8Bit, 64, 63, 0).SetSizing(tools::ValueTable::k16Bit, 600, 599, 0);
  b.SetSizing(tools::ValueTable::k32Bit, 32, 31, 0).SetSizing(tools::ValueTable::kTime, 32, 31, 0);
  b.SetSizing(tools::ValueTable::kString, 5, 4, 0);
  for (int i = 0; i < 4; ++i) b.AddStringSize(40);
  return modbus.BuildInto(b);
}

class ModbusBlockRig {
 public:
  explicit ModbusBlockRig(tools::ModbusSectionWriter modbus) : db_(ModbusBlockImage(modbus)) {}

  Vmdb* vmdb() const { return db_.vmdb(); }
  ModbusVmdb& db() { return db_; }

  void SetBool(uint16_t i, bool v) { *Var<uint8_t>(kTypeBool, i) = v ? 1 : 0; }
  bool Bool(uint16_t i) { return *Var<uint8_t>(kTypeBool, i) != 0; }
  void SetDint(uint16_t i, int32_t v) { std::memcpy(Var<int32_t>(kTypeDint, i), &v, 4); }
  int32_t Dint(uint16_t i) {
    int32_t v;
    std::memcpy(&v, Var<int32_t>(kTypeDint, i), 4);
    return v;
  }
  void SetTime(uint16_t i, uint32_t v) { std::memcpy(Var<uint32_t>(kTypeTime, i), &v, 4); }
  void SetText(uint16_t i, const std::string& text) { StringAssignText(vmdb(), i, text.c_str()); }
  // 16-bit variables (an INT array's elements) and 8-bit ones (BOOL and SINT arrays).
  void SetInt(uint16_t i, int16_t v) { std::memcpy(Var<int16_t>(kTypeInt, i), &v, 2); }
  int16_t Int(uint16_t i) {
    int16_t v;
    std::memcpy(&v, Var<int16_t>(kTypeInt, i), 2);
    return v;
  }
  void SetByte(uint16_t i, uint8_t v) { *Var<uint8_t>(kTypeUsint, i) = v; }
  uint8_t Byte(uint16_t i) { return *Var<uint8_t>(kTypeUsint, i); }

 private:
  template <class T>
  T* Var(uint16_t type_code, uint16_t i) {
    void* at = VarAddress(vmdb(), type_code, i);
    EXPECT_NE(at, nullptr) << "variable " << i << " of type " << type_code;
    static T spare;
    return at != nullptr ? static_cast<T*>(at) : &spare;
  }

  ModbusVmdb db_;
};

// One instance of a block on the rig's VMDB.
class RigBlock {
 public:
  RigBlock(ModbusBlockRig& rig, const char* name) : rig_(rig), handler_(HandlerOf(name)) {
    const int size = handler_(kBlockInstanceDataSize, nullptr, nullptr, nullptr, nullptr);
    instance_.assign(static_cast<size_t>(size) + 8, 0);
    Command(kBlockInstanceInit);
  }
  ~RigBlock() { Command(kBlockInstanceExit); }

  int Command(uint16_t command) { return handler_(command, rig_.vmdb(), nullptr, instance_.data(), nullptr); }
  // Executes with these parameter words.
  void Run(const std::vector<uint16_t>& words) {
    std::vector<uint16_t> list{static_cast<uint16_t>(words.size())};
    list.insert(list.end(), words.begin(), words.end());
    handler_(kBlockExecute, rig_.vmdb(), nullptr, instance_.data(), list.data() + 1);
  }
  uint8_t* instance() { return instance_.data(); }
  void SetOptions(uint32_t options) { GetVmdbStatus(rig_.vmdb())->options = options; }
  void SetStamp(uint32_t stamp) { GetVmdbStatus(rig_.vmdb())->cycle_stamp = stamp; }

 private:
  ModbusBlockRig& rig_;
  BlockHandler handler_;
  std::vector<uint8_t> instance_;
};

}  // namespace velmora::testing
