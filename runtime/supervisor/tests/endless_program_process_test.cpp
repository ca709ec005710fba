// The main program as its own process, on the system's clock: a request that
// queues "JMP -4" leaves the cycle running on and on, and SIGTERM still ends
// the runtime in order within a few seconds (the stop lets the program loop
// for the VMDB lock's 3000 ms, then ends it).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "supervisor_fixture.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

// A counter with no driver, so that it runs as the process finds it.
std::vector<uint8_t> PlainCounter() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(CounterSymbolSection());
  b.SetName("Counter").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

// The workbench port opens before the stored application has started, and a
// program queued before then has nothing to run in: wait for the counter.
bool CounterCounts(wbclient::Link& link) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    const auto reply = link.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0));
    if (reply && reply->status == 0 && reply->data.size() == 12 && reply->data[0] == 0 &&
        (reply->data[8] | reply->data[9] | reply->data[10] | reply->data[11]) != 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(EndlessProgramProcess, SigtermEndsTheRuntimeWhileAQueuedJumpOntoItselfRuns) {
  wbclient::RuntimeProcess runtime{VELMORA_PROGRAM};
  runtime.WriteFile("j8.cod", PlainCounter());
  ASSERT_TRUE(runtime.Start());
  wbclient::TcpLink link;
  ASSERT_TRUE(link.Connect(runtime.workbench_port()));
  ASSERT_TRUE(CounterCounts(link)) << runtime.Log();
  // A loaded machine may take its time over the start: the bounds are generous.
  const auto reply = link.Request(wbclient::ExtendedFrame(1, 3, {0x00, 0x43, 0xFF, 0xFC}), std::chrono::seconds(10));
  ASSERT_TRUE(reply.has_value());
  const auto queued = wbclient::ExtendedReplyOf(*reply);
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->status, 0);
  // A memory read fails once the cycle holds the VMDB past the lock's wait:
  // the queued program runs. Reads that come before the next cycle starts it
  // get their data, and several fit into one 10 ms period, so the reads go
  // on until one is refused.
  bool refused = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    const auto read = link.Request(wbclient::MemoryReadFrame(2, kTable32Bit, 4, 4, 0), std::chrono::seconds(10));
    ASSERT_TRUE(read.has_value());
    refused = wbclient::StatusOf(*read) == 1;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);

  const auto start = std::chrono::steady_clock::now();
  kill(runtime.pid(), SIGTERM);
  EXPECT_TRUE(runtime.WaitForExit(std::chrono::seconds(10)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("terminate_ms", static_cast<int>(took.count()));
  const std::string log = runtime.Log();
  EXPECT_NE(log.find("Program 0 ended at position 0:"), std::string::npos) << log;
  EXPECT_NE(log.find("Application stopped"), std::string::npos) << "ended in order";
}

// True once the test driver of the runtime's directory logged that its
// exchange hangs (within 20 s).
bool DriverHangs(const wbclient::RuntimeProcess& runtime) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream log(runtime.dir() / "VADA/Vada_TestIo.dll.log");
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("hang ", 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A driver whose exchange never returns is out of the interpreter's reach: the
// orderly end cannot finish, and the process ends 10 s after the signal all
// the same, saying so.
TEST(EndlessProgramProcess, SigtermEndsTheRuntimeEvenWhenADriverNeverReturns) {
  wbclient::RuntimeProcess runtime{VELMORA_PROGRAM};
  std::filesystem::create_directories(runtime.dir() / "VADA");
  std::filesystem::copy_file(VELMORA_TEST_IO_DRIVER, runtime.dir() / "VADA/Vada_TestIo.dll");
  runtime.WriteFile("VADA/Vada_TestIo.dll.cfg", {});
  runtime.WriteFile("j8.cod", CounterApp{}.Build());
  ASSERT_TRUE(runtime.Start());
  const std::string hang = "exchange=hang\n";
  runtime.WriteFile("VADA/Vada_TestIo.dll.cfg", wbclient::Bytes(hang.begin(), hang.end()));
  // The signal must find the cycle inside the exchange, not before it.
  ASSERT_TRUE(DriverHangs(runtime)) << runtime.Log();
  kill(runtime.pid(), SIGTERM);
  EXPECT_TRUE(runtime.WaitForExit(std::chrono::seconds(20)));
  EXPECT_NE(runtime.Log().find("not ended in order within 10 s; ending now"), std::string::npos) << runtime.Log();
}

}  // namespace
}  // namespace velmora
