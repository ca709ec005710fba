#pragma once
// The control file and call log of a test plug-in: "<library path>.cfg" holds
// "key=value" lines, "<library path>.log" receives one line per call. Copies
// of one plug-in under different names therefore answer and log apart.
#include <string>

namespace velmora::test_plugins {

// The value of `key` in the control file, or `fallback` when absent.
std::string ControlValue(const char* key, const std::string& fallback);
int ControlInt(const char* key, int fallback);
// Element i (from 0) of a comma-separated list value.
int ControlListInt(const char* key, int i, int fallback);

// Appends one line to the call log.
void LogCall(const std::string& line);

}  // namespace velmora::test_plugins
