#pragma once
// Test support: the controller's retain memory as a fresh memory-mapped file
// in a temporary program directory, with a chosen reported size M.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kovsdk/kovsdk_sim.h"
#include "supervisor/retain_store.h"
#include "test_plugins/plugin_layout.h"

namespace velmora {

// Maps the retain memory from `dir` with size `m` for its lifetime.
class RetainMemory {
 public:
  RetainMemory(const std::string& dir, uint32_t m) {
    setenv("KOVSDK_MEMORY_DIR", dir.c_str(), 1);
    setenv("KOVSDK_MEMORY1_SIZE", std::to_string(m).c_str(), 1);
    kovsim_Reload();
  }
  ~RetainMemory() {
    kovsim_Reload();
    unsetenv("KOVSDK_MEMORY_DIR");
    unsetenv("KOVSDK_MEMORY1_SIZE");
  }
  RetainMemory(const RetainMemory&) = delete;
  RetainMemory& operator=(const RetainMemory&) = delete;
};

class RetainMemoryTest : public ::testing::Test {
 protected:
  explicit RetainMemoryTest(uint32_t m) : memory_(dir_.path().string(), m) {}

  test_plugins::PluginLayout dir_;
  RetainMemory memory_;
};

}  // namespace velmora
