// A test function-block library. Control file keys:
//   valid=n          the FbDll_IsValid answer (default 1)
//   blocks=a,b,...   the listed block names (default
//                    "TEST_ADD,TEST_LONGBLOCKNAME_X,TEST_MISSING"; empty: none)
// Exported handlers: TEST_ADD and TEST_LONGBLOCKN (the first 15 characters of
// the long name); TEST_MISSING has no export. A handler answers the supported
// query with 1 and every other command with its own marker.
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/block_handler.h"
#include "plugin_control.h"

namespace velmora::test_plugins {
namespace {

constexpr const char kDefaultBlocks[] = "TEST_ADD,TEST_LONGBLOCKNAME_X,TEST_MISSING";

// Names handed out stay valid while the library is loaded.
std::deque<std::string> handed_names;

const char* BlockName(int number) {
  const std::string list = ControlValue("blocks", kDefaultBlocks);
  size_t start = 0;
  for (int k = 1; k < number; ++k) {
    start = list.find(',', start);
    if (start == std::string::npos) return nullptr;
    ++start;
  }
  if (number < 1 || start >= list.size()) return nullptr;
  const size_t end = list.find(',', start);
  handed_names.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
  return handed_names.back().c_str();
}

int Handle(const char* block, uint16_t command, int marker) {
  LogCall(std::string(block) + " " + std::to_string(command));
  return command == kBlockSupported ? 1 : marker;
}

}  // namespace
}  // namespace velmora::test_plugins

extern "C" {

__attribute__((visibility("default"))) int FbDll_IsValid() {
  velmora::test_plugins::LogCall("valid");
  return velmora::test_plugins::ControlInt("valid", 1);
}

__attribute__((visibility("default"))) const char* FbDll_GetBlockName(int number) {
  return velmora::test_plugins::BlockName(number);
}

__attribute__((visibility("default"))) int TEST_ADD(uint16_t command, velmora::Vmdb*, void*, void*,
                                                     const uint16_t*) {
  return velmora::test_plugins::Handle("TEST_ADD", command, 101);
}

__attribute__((visibility("default"))) int TEST_LONGBLOCKN(uint16_t command, velmora::Vmdb*, void*, void*,
                                                            const uint16_t*) {
  return velmora::test_plugins::Handle("TEST_LONGBLOCKN", command, 102);
}
}
