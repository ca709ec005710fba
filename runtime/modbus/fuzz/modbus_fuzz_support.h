#pragma once
// What the Modbus fuzz targets share with the tests (a VMDB built with the
// Modbus services from a startable image), and a check that every record and
// data area the build made lies inside table 30.
#include <cstdlib>

#include "../tests/modbus_fixture.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_section.h"

namespace velmora::fuzz {

// Aborts when a counted record or a data area lies outside table 30.
inline void CheckTableBounds(Vmdb* vmdb) {
  ModbusConfigHeader* h = GetModbusConfig(vmdb);
  if (h == nullptr) return;
  const uint64_t begin = ToEngine(vmdb, h);
  const uint64_t end = begin + h->size;
  auto inside = [&](EngineAddr first, uint64_t count, uint64_t size) {
    if (count != 0 && (first < begin || first + count * size > end)) std::abort();
  };
  inside(h->first_connection, h->connection_count, kModbusConnectionSize);
  inside(h->first_diagnostics, h->diagnostics_count, kModbusDiagnosticsSize);
  inside(h->first_request, h->request_count, kModbusRequestSize);
  inside(h->first_mapping, h->mapping_count, kModbusMappingSize);
  for (uint32_t i = 0; i < h->request_count; ++i) {
    const auto* request = ModbusRecordAt<ModbusRequest>(vmdb, h->first_request, i);
    ModbusNode node;
    if (request == nullptr || request->data == 0 || !ModbusNodeAt(vmdb, request->node, &node)) continue;
    // Only areas of coils and holding registers carry marks behind their data.
    const bool marked = request->slave_area != 0 && ModbusAreaHasMarks(node.U16(modbus_node::kFunction));
    const uint64_t data = node.U16(modbus_node::kDataSize) * uint64_t{marked ? 2u : 1u};
    inside(request->data, 1, data);
  }
}

}  // namespace velmora::fuzz
