// A start that leaves the application not running is traced where every
// trace goes: to the event server's clients and to standard error. The
// runtime runs as its own process; the application names a driver library
// that its program directory lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "event_client/event_client.h"
#include "missing_driver_application.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

using velmora::testing_support::MissingDriverApplication;

TEST(StartRefusalTrace, AMissingDriverLibraryReachesTheEventClientsAndStandardError) {
  if (std::getenv("TSAN_OPTIONS") != nullptr) setenv("TSAN_OPTIONS", "halt_on_error=0", 1);
  wbclient::RuntimeProcess runtime(VELMORA_PROGRAM);
  ASSERT_TRUE(runtime.Start());
  wbclient::TcpLink workbench;
  evclient::Link events;
  ASSERT_TRUE(workbench.Connect(runtime.workbench_port()));
  ASSERT_TRUE(events.Connect(runtime.event_port(), std::chrono::milliseconds(10000)));
  ASSERT_TRUE(events.Receive(std::chrono::milliseconds(10000))) << "the hello: the server holds the client";
  const auto traces = evclient::RequestOptions{}.Mask(evclient::kMaskTraces);
  ASSERT_TRUE(events.Request(traces));
  ASSERT_TRUE(events.Receive(std::chrono::milliseconds(10000))) << "the answer: the server took the mask";

  const std::string line = "Cold start of \"Remote\": the application does not run (unresolved names 0x4000): "
                           "Vada_Nowhere\n";
  EXPECT_EQ(workbench.Download(1, "Remote", MissingDriverApplication("Vada_Nowhere"), 300), 0)
      << "the start itself is no failure: the names are the workbench's to list";
  const auto items = evclient::Collect(
      events, traces, [&](const std::vector<evclient::Item>& seen) { return evclient::HasText(seen, 8, 1, line); },
      std::chrono::milliseconds(10000));
  EXPECT_TRUE(evclient::HasText(items, 8, 1, line));
  events.Close();
  workbench.Close();
  runtime.Stop();
  EXPECT_NE(runtime.Log().find(line), std::string::npos) << runtime.Log();
}

}  // namespace
