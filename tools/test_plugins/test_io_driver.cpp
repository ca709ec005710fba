// A test I/O driver library. Its entry is exported under two names so that
// two copies of the file ("Vada_TestIo.dll", "Vada_TestIo2.dll") are two
// drivers. Answers come from the control file:
//   size=l1,l2,l3,l4   operation 1 answer per level (default 0)
//   init=l1,l2,l3,l4   operation 2 answer per level (default: the size answer)
//   open=n             operation 3 answer (default 0)
//   open=hang          operation 3 logs "hang-open <id>" after its own line
//                      and does not return while the control file says so
//   open_trace=text    operation 3 also traces the text through the library's
//                      own copy of the engine foundation, as that copy's own
//                      texts (a file it cannot read) are traced
//   exchange=increment on operation 5, every channel's value + 1 as DINT
//   exchange=values    on operation 5, log every channel's value as DINT
//   exchange=hang      operation 5 logs "hang <id>" and does not return while
//                      the control file says so
//   close=hang         operation 4 logs "hang-close <id>" after its own line
//                      and does not return while the control file says so
// Built a second time without SetTracePrintFunction ("Vada_NoTrace.dll").
// Like the delivered drivers it calls the controller SDK (VADA_TESTIO_DIR),
// so that every build needs libKOVSDK.so, which an installed driver finds
// beside its folder.
// Each call is logged; operation 2 notes whether the area came zeroed and then
// stores a native pointer in it, operation 3 logs the tree as the driver's own
// build of the node functions walks it.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/io_config.h"
#include "foundation/io_node_access.h"
#include "foundation/trace_print.h"
#include "kovsdk/kovsdk.h"
#include "plugin_control.h"

namespace velmora::test_plugins {
namespace {

TracePrintFunction trace_function = nullptr;

bool IsZero(const void* area, int size) {
  const auto* bytes = static_cast<const uint8_t*>(area);
  for (int i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// "1(2(3(4 4)))": levels in tree order, children in brackets.
std::string TreeText(Vmdb* vmdb, void* area) {
  const IoConfigRecord* record = IoNodeRecord(vmdb, area);
  std::string text = record != nullptr ? std::to_string(record->level) : "?";
  if (void* child = IoNodeFirstChild(vmdb, area)) {
    text += "(";
    for (bool first = true; child != nullptr; child = IoNodeNextSibling(vmdb, child), first = false) {
      if (!first) text += " ";
      text += TreeText(vmdb, child);
    }
    text += ")";
  }
  return text;
}

void IncrementChannels(Vmdb* vmdb, void* area) {
  for (void* child = IoNodeFirstChild(vmdb, area); child != nullptr; child = IoNodeNextSibling(vmdb, child)) {
    const IoConfigRecord* record = IoNodeRecord(vmdb, child);
    if (record != nullptr && record->level == kIoLevelChannel) {
      IoChannelSetDint(vmdb, child, IoChannelGetDint(vmdb, child) + 1);
    }
    IncrementChannels(vmdb, child);
  }
}

// "v1,v2,...": the channels' DINT values in tree order.
std::string ChannelValues(Vmdb* vmdb, void* area) {
  std::string text;
  for (void* child = IoNodeFirstChild(vmdb, area); child != nullptr; child = IoNodeNextSibling(vmdb, child)) {
    const IoConfigRecord* record = IoNodeRecord(vmdb, child);
    if (record != nullptr && record->level == kIoLevelChannel) {
      if (!text.empty()) text += ',';
      text += std::to_string(IoChannelGetDint(vmdb, child));
    }
    const std::string below = ChannelValues(vmdb, child);
    if (!below.empty()) {
      if (!text.empty()) text += ',';
      text += below;
    }
  }
  return text;
}

int32_t Entry(uint16_t operation, uint16_t driver_id, Vmdb* vmdb, uint16_t level, void* area, uint32_t argument,
              void* payload) {
  const std::string id = std::to_string(driver_id);
  const int level_slot = level >= 1 && level <= 4 ? level - 1 : 0;
  switch (operation) {
    case kIoOpSize:
      LogCall("size " + id + " " + std::to_string(level));
      return ControlListInt("size", level_slot, 0);
    case kIoOpInitialise: {
      const int size = ControlListInt("size", level_slot, 0);
      LogCall("init " + id + " " + std::to_string(level) + (IsZero(area, size) ? " zeroed" : " dirty"));
      if (size >= static_cast<int>(sizeof(void*))) std::memcpy(area, &area, sizeof(void*));
      return ControlListInt("init", level_slot, size);
    }
    case kIoOpOpen:
      LogCall("open " + id + " " + TreeText(vmdb, area));
      if (ControlValue("open", "") == "hang") {
        LogCall("hang-open " + id);
        while (ControlValue("open", "") == "hang") std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (trace_function != nullptr) trace_function("driver %s opened 100%\n");
      if (const std::string text = ControlValue("open_trace", ""); !text.empty()) TracePrint("%s\n", text.c_str());
      return ControlInt("open", 0);
    case kIoOpClose:
      LogCall("close " + id);
      if (ControlValue("close", "") == "hang") {
        LogCall("hang-close " + id);
        while (ControlValue("close", "") == "hang") std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return 0;
    case kIoOpExchange:
      LogCall("exchange " + id + " " + std::to_string(argument));
      if (ControlValue("exchange", "") == "increment") IncrementChannels(vmdb, area);
      if (ControlValue("exchange", "") == "values") LogCall("values " + id + " " + ChannelValues(vmdb, area));
      if (ControlValue("exchange", "") == "hang") {
        LogCall("hang " + id);
        while (ControlValue("exchange", "") == "hang") std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return 0;
    case kIoOpVersion:
      if (payload != nullptr) *static_cast<const char**>(payload) = "TestIo 1.0";
      return 0;
    default:
      return 0;
  }
}

}  // namespace
}  // namespace velmora::test_plugins

extern "C" {

__attribute__((visibility("default"))) int32_t VADA_TESTIO(uint16_t operation, uint16_t driver_id,
                                                             velmora::Vmdb* vmdb, uint16_t level, void* area,
                                                             uint32_t argument, void* payload) {
  return velmora::test_plugins::Entry(operation, driver_id, vmdb, level, area, argument, payload);
}

__attribute__((visibility("default"))) int32_t VADA_TESTIO2(uint16_t operation, uint16_t driver_id,
                                                              velmora::Vmdb* vmdb, uint16_t level, void* area,
                                                              uint32_t argument, void* payload) {
  return velmora::test_plugins::Entry(operation, driver_id, vmdb, level, area, argument, payload);
}

// The program directory as the controller SDK gives it to the driver.
__attribute__((visibility("default"))) uint32_t VADA_TESTIO_DIR(char* buffer, uint32_t size) {
  return kov_GetCurrentDirectory(buffer, size);
}

#ifdef TEST_IO_DRIVER_WITHOUT_TRACE
// The variant without the optional trace export.
__attribute__((visibility("default"))) int32_t VADA_NOTRACE(uint16_t operation, uint16_t driver_id,
                                                              velmora::Vmdb* vmdb, uint16_t level, void* area,
                                                              uint32_t argument, void* payload) {
  return velmora::test_plugins::Entry(operation, driver_id, vmdb, level, area, argument, payload);
}
#else
__attribute__((visibility("default"))) void SetTracePrintFunction(velmora::TracePrintFunction function) {
  velmora::test_plugins::trace_function = function;
  velmora::test_plugins::LogCall("trace-set");
}
#endif
}
