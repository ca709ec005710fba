// The command-line workbench against the running program: a refused request
// is printed with the runtime's reason beside its status, as the trace names
// it; a request that succeeds prints its status alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "missing_driver_application.h"
#include "shell_command.h"
#include "workbench_client/runtime_process.h"

namespace {

using velmora::testing_support::CommandResult;

CommandResult Request(uint16_t port, const std::string& request) {
  return velmora::testing_support::Shell("timeout 60 '" WORKBENCH_REQUEST "' " + std::to_string(port) + " " + request);
}

TEST(WorkbenchRequest, ARefusalIsPrintedWithTheRuntimesReason) {
  wbclient::RuntimeProcess runtime(VELMORA_PROGRAM);
  // Loaded, though it does not run: a start is refused while it is there.
  runtime.WriteFile("j8.cod", velmora::testing_support::MissingDriverApplication("Vada_Nowhere"));
  ASSERT_TRUE(runtime.Start()) << runtime.Log();
  const uint16_t port = runtime.workbench_port();
  struct Case {
    const char* request;
    bool code_removed;  // "j8.cod" is removed before the request
    const char* printed;
    int status;
  };
  const Case cases[] = {
      {"warm", false, "status 1: Warm start of \"Remote\" refused (1): an application is loaded\n", 1},
      {"stop", false, "status 0\n", 0},
      {"start Other", true,
       "status 1: Cold start of \"Other\" refused (1): no valid code in \"j8.cod\": the file is missing\n", 1},
  };
  for (const Case& c : cases) {
    if (c.code_removed) std::filesystem::remove(runtime.dir() / "j8.cod");
    const CommandResult printed = Request(port, c.request);
    EXPECT_EQ(printed.output, c.printed) << c.request << "\n" << runtime.Log();
    EXPECT_EQ(printed.status, c.status) << c.request;
  }
}

}  // namespace
