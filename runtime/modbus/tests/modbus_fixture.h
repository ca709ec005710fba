#pragma once
// Test support: the Modbus services installed for a fixture's life, a VMDB
// built from an image with them as a cold start builds it, and requests and
// replies written as hex text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/tests/built_vmdb.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_services.h"

namespace velmora {

using Bytes = std::vector<uint8_t>;

// "05 03 00 0A" to bytes (spaces ignored).
inline Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string HexOf(const uint8_t* bytes, size_t count) {
  std::string text;
  char two[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += two;
  }
  return text;
}

// What a shell command prints on its standard output.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
    pclose(pipe);
  }
  return output;
}

// The least image a VMDB is built from: a symbol section, and a TIME table
// whose highest used index stays below the highest allocated one.
inline tools::CodeImageBuilder StartableImage() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0);
  return b;
}

class ModbusVmdb {
 public:
  explicit ModbusVmdb(std::vector<uint8_t> image) : installed_(services_), built_(std::move(image)) {}

  Vmdb* vmdb() const { return built_.vmdb; }
  uint16_t result() const { return built_.sizing != 0 ? built_.sizing : built_.result; }
  const CodeImage& image() const { return built_.image(); }
  ModbusServices& services() { return services_; }

  ModbusConfigHeader* Header() const { return GetModbusConfig(built_.vmdb); }
  ModbusConnection* Connection(uint32_t i) const {
    return ModbusRecordAt<ModbusConnection>(vmdb(), Header()->first_connection, i);
  }
  ModbusRequest* Request(uint32_t i) const { return ModbusRecordAt<ModbusRequest>(vmdb(), Header()->first_request, i); }
  ModbusMapping* Mapping(uint32_t i) const { return ModbusRecordAt<ModbusMapping>(vmdb(), Header()->first_mapping, i); }
  // Offset of a record from the table's start.
  uint32_t TableOffset(const void* record) const {
    return ToEngine(vmdb(), record) - ToEngine(vmdb(), Header());
  }

 private:
  struct Installed {
    explicit Installed(NetworkServices& services) { InstallNetworkServices(&services); }
    ~Installed() { InstallNetworkServices(nullptr); }
  };
  ModbusServices services_;
  Installed installed_;
  BuiltVmdb built_;
};

}  // namespace velmora
