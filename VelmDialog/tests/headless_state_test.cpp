// The headless program's state line: an application that is loaded but kept
// from running is not called running, and the trace before it says which
// plug-in file was looked for where.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "missing_driver_application.h"
#include "workbench_client/runtime_process.h"

namespace {

using velmora::testing_support::MissingDriverApplication;

TEST(HeadlessState, AnApplicationMissingADriverIsStoppedNotRunning) {
  setenv("VELMORA_HEADLESS", "1", 1);  // the state line is the headless program's
  wbclient::RuntimeProcess runtime(VELMORA_PROGRAM);
  runtime.WriteFile("j8.cod", MissingDriverApplication("Vada_UaGate"));
  ASSERT_TRUE(runtime.Start());
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; ++i) {
    stopped = runtime.Log().find("Velmora: stopped Remote\n") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runtime.Stop();
  const std::string log = runtime.Log();
  EXPECT_TRUE(stopped) << log;
  EXPECT_EQ(log.find("running Remote"), std::string::npos) << log;
  const std::string dir = std::filesystem::canonical(runtime.dir()).string();
  const std::string looked_for = "I/O driver Vada_UaGate: \"VADA/Vada_UaGate.dll\" in \"" + dir + "/\": not found\n";
  EXPECT_NE(log.find(looked_for), std::string::npos) << log;
}

}  // namespace
