// Fuzz target: arbitrary requests, in the TCP and the RTU form, to a built
// configuration with every kind of area and a second, named map. The request
// lies in a buffer of exactly its size and the reply in one of exactly the
// promised capacity, so a read or write past either is caught.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codeimage/modbus_section_writer.h"
#include "modbus/modbus_slave.h"
#include "modbus_fuzz_support.h"

namespace velmora {
namespace {

std::vector<uint8_t> Configuration() {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Plant").SlaveMap(2, 9, "Spare");
  m.Area(10, 1, 1, 100, 16).Area(11, 1, 2, 0, 2000).Area(12, 1, 3, 0, 200).Area(13, 1, 4, 65534, 2);
  m.Area(14, 1, 3, 65400, 136).Area(15, 2, 1, 0, 2040).Area(16, 2, 3, 1, 3, 4);
  tools::ModbusMappingDesc mapping;
  mapping.request = 12;
  mapping.index = 1;
  m.Mapping(mapping);
  tools::CodeImageBuilder builder = StartableImage();
  builder.SetSizing(tools::ValueTable::k16Bit, 4, 4, 0);
  return m.BuildInto(builder);
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  static ModbusVmdb db(Configuration());
  Vmdb* vmdb = db.vmdb();
  if (db.result() != 0 || vmdb == nullptr) __builtin_trap();  // the configuration itself must build
  if (size < 1) return 0;
  // The first byte picks the form, the caller's unit id and the map.
  const uint8_t control = data[0];
  const std::vector<uint8_t> request(data + 1, data + size);
  auto reply = std::make_unique<uint8_t[]>(kModbusReplyCapacity);
  const bool tcp = (control & 1) != 0;
  const uint16_t unit = (control & 2) != 0 ? control >> 4 : 0;
  const char* name = (control & 4) != 0 ? "Spare" : nullptr;
  auto exact = std::make_unique<uint8_t[]>(request.size());
  std::copy(request.begin(), request.end(), exact.get());
  const uint32_t length =
      ServeModbusRequest(vmdb, exact.get(), static_cast<uint32_t>(request.size()), reply.get(), tcp, unit, name);
  if (length > kModbusReplyCapacity) __builtin_trap();
  fuzz::CheckTableBounds(vmdb);
  return 0;
}
