// Fuzz target: arbitrary bytes as the Modbus section of a valid image, sized,
// built and resolved as a cold start does, rebuilt as an online change does,
// and every slave map asked once; nothing may be read or written outside the
// section, the image or table 30.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "modbus/modbus_slave.h"
#include "modbus_fuzz_support.h"

namespace velmora {
namespace {

constexpr uint32_t kLargestTable = 1u << 20;

void AskEveryMap(Vmdb* vmdb) {
  ModbusConfigHeader* h = GetModbusConfig(vmdb);
  if (h == nullptr) return;
  static const uint8_t kRequests[][8] = {
      {0, 3, 0, 0, 0, 125}, {0, 1, 0, 0, 7, 208}, {0, 16, 0, 0, 0, 0, 0}, {0, 5, 0, 0, 255, 0}, {0, 43, 14, 1, 0},
  };
  for (uint32_t i = 0; i < h->connection_count; ++i) {
    auto* map = ModbusRecordAt<ModbusConnection>(vmdb, h->first_connection, i);
    if (map == nullptr || (map->flags & kModbusSlaveMap) == 0) continue;
    for (const auto& request : kRequests) {
      uint8_t reply[kModbusReplyCapacity];
      ProcessModbusSlaveRequest(vmdb, map, request, sizeof request, reply);
    }
  }
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  // A table of gigabytes (a declared size, or thousands of large areas) is
  // legal but only slows the search down.
  if (ModbusConfigSize(data, static_cast<uint32_t>(size)) > kLargestTable) return 0;
  tools::CodeImageBuilder builder = StartableImage();
  builder.SetSizing(tools::ValueTable::k16Bit, 4, 4, 0).SetSizing(tools::ValueTable::k32Bit, 4, 4, 0);
  builder.SetExtensionLevel(2).SetExtensionSection(2, std::vector<uint8_t>(data, data + size));
  ModbusVmdb db(builder.Build());
  Vmdb* vmdb = db.vmdb();
  if (db.result() != 0 || vmdb == nullptr) return 0;
  fuzz::CheckTableBounds(vmdb);
  AskEveryMap(vmdb);
  const uint8_t* section = CodeModbusMasterConfig(db.image());
  const auto section_size = static_cast<uint32_t>(db.image().data + db.image().size - section);
  if (!ModbusConfigTooLarge(vmdb, section, section_size)) {
    RebuildModbusConfig(vmdb, section, section_size);
    ResolveModbusVariables(vmdb);
    fuzz::CheckTableBounds(vmdb);
  }
  return 0;
}
