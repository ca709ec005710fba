// A stub of the serial remote I/O driver "Vada_SerialIo.dll", loaded by the
// slot I/O driver when its configuration holds serial module series. It logs
// every call of its entry with the root area it was given, whether it was
// handed a trace sink, and its own unloading, to "<library>.log". Built a
// second time without its entry (TEST_SERIAL_DRIVER_WITHOUT_ENTRY).
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/io_config.h"
#include "foundation/trace_print.h"
#include "plugin_control.h"

namespace velmora::test_plugins {
namespace {

[[maybe_unused]] std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

__attribute__((destructor)) void Unloaded() { LogCall("unloaded"); }

}  // namespace
}  // namespace velmora::test_plugins

extern "C" {

#ifndef TEST_SERIAL_DRIVER_WITHOUT_ENTRY
__attribute__((visibility("default"))) int32_t VADA_SERIALIO(uint16_t operation, uint16_t driver_id,
                                                               velmora::Vmdb* vmdb, uint16_t level, void* area,
                                                               uint32_t argument, void*) {
  using velmora::test_plugins::LogCall;
  LogCall("op " + std::to_string(operation) + " id " + std::to_string(driver_id) + " level " +
          std::to_string(level) + " root " + velmora::test_plugins::Pointer(area) + " vmdb " +
          velmora::test_plugins::Pointer(vmdb) + " argument " + std::to_string(argument));
  return velmora::test_plugins::ControlInt("result", 0);
}
#endif

__attribute__((visibility("default"))) void SetTracePrintFunction(velmora::TracePrintFunction) {
  velmora::test_plugins::LogCall("trace-set");
}
}
