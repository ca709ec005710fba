// Test plug-in standing in for the retain block library's hooks: logs every
// call of FirstCycle and WarmStart to its call log and returns the flag.
#include <string>

#include "plugin_control.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int FirstCycle(int flag) {
  velmora::test_plugins::LogCall("FirstCycle " + std::to_string(flag));
  return flag;
}

EXPORT int WarmStart(int flag) {
  velmora::test_plugins::LogCall("WarmStart " + std::to_string(flag));
  return flag;
}
