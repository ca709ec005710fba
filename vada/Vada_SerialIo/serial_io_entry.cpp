/*
 * Maps the engine's operation codes onto one list of masters shared by the whole library. Open
 * creates, configures and starts them, exchange visits each in turn, and close deletes them and
 * leaves the list empty for a later open. The size and version operations do not touch the list.
 */
#include "serial_io_entry.h"

#include "common/driver_trace.h"
#include "foundation/io_config.h"
#include "foundation/io_node_access.h"

namespace velmora::serialio {
namespace {

// Owned by the list; a master still in it when the library unloads is left.
std::vector<SerialMaster*> masters;

int32_t NodeSize(uint16_t level) {
  switch (level) {
    case kIoLevelGroup: return 32;
    case kIoLevelSubGroup: return 68;
    case kIoLevelChannel: return 40;
    default: return 0;
  }
}

}  // namespace

const char kDriverVersion[] = "Driver Vada_SerialIO: brask V9.4.0";

int32_t OpenSerialMasters(Vmdb* engine, void* root) {
  for (void* child = IoNodeFirstChild(engine, root); child != nullptr; child = IoNodeNextSibling(engine, child)) {
    auto* master = new SerialMaster(engine, child);
    // Listed before it is configured, so that the close also deletes a master whose Configure or
    // Start failed.
    masters.push_back(master);
    if (!master->Configure() || !master->Start()) return 1;
  }
  return 0;
}

void CloseSerialMasters() {
  while (!masters.empty()) {
    // Masters go in the order they were opened; each destructor stops its poll thread before the
    // next master is touched.
    delete masters.front();
    masters.erase(masters.begin());
  }
}

void ExchangeSerialMasters() {
  for (SerialMaster* master : masters) master->ExchangeModules();
}

const std::vector<SerialMaster*>& SerialMasters() { return masters; }

int32_t SerialIoEntry(uint16_t operation, uint16_t, Vmdb* engine, uint16_t level, void* area, uint32_t,
                      void* payload) {
  switch (operation) {
    case kIoOpSize:
      return NodeSize(level);
    case kIoOpOpen:
      vada::DriverTracePrintf("%s", kDriverVersion);
      return OpenSerialMasters(engine, area);
    case kIoOpClose:
      CloseSerialMasters();
      return 0;
    case kIoOpExchange:
      ExchangeSerialMasters();
      return 0;
    case kIoOpVersion:
      if (payload != nullptr) *static_cast<const char**>(payload) = kDriverVersion;
      return 0;
    // Operations the driver does not handle are answered with 0, the same as success.
    default:
      return 0;
  }
}

}  // namespace velmora::serialio

// C linkage and default visibility keep the plain name VADA_SERIALIO available for lookup in the
// library.
extern "C" __attribute__((visibility("default"))) int32_t VADA_SERIALIO(uint16_t operation, uint16_t driver_id,
                                                                        velmora::Vmdb* engine, uint16_t level,
                                                                        void* area, uint32_t argument, void* payload) {
  return velmora::serialio::SerialIoEntry(operation, driver_id, engine, level, area, argument, payload);
}
