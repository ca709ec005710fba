// Two units, each the real program with the redundancy layer switched on by
// its test switch, in network namespaces joined by a veth pair (A owns the
// configured LAN 1 address, B the one after it), with a socat pty pair as
// the serial alive link on COM5. A starts active and runs a counter; B
// follows; killing A makes B take over with A's last data.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "supervisor/runtime_config.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/child_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last cycle count the program printed, 0 when none yet.
uint64_t LastCycles(const std::string& log) {
  static const std::regex line("running [^,]*, ([0-9]+) cycles");
  uint64_t last = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    last = std::stoull((*it)[1]);
  }
  return last;
}

std::vector<uint8_t> Counter() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Counter").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

class TwoUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(getpid() % 100000);
    ns_a_ = "velmA" + id;
    ns_b_ = "velmB" + id;
    const std::string va = "va" + id, vb = "vb" + id;
    if (geteuid() != 0 || !Shell("ip netns add " + ns_a_)) GTEST_SKIP() << "needs root and network namespaces";
    made_ = true;
    ASSERT_TRUE(Shell("ip netns add " + ns_b_));
    ASSERT_TRUE(Shell("ip link add " + va + " type veth peer name " + vb));
    ASSERT_TRUE(Shell("ip link set " + va + " netns " + ns_a_) && Shell("ip link set " + vb + " netns " + ns_b_));
    ASSERT_TRUE(Shell("ip -n " + ns_a_ + " addr add 10.213.1.1/24 dev " + va) &&
                Shell("ip -n " + ns_b_ + " addr add 10.213.1.2/24 dev " + vb));
    for (const auto& [ns, dev] : {std::pair{ns_a_, va}, std::pair{ns_b_, vb}}) {
      ASSERT_TRUE(Shell("ip -n " + ns + " link set " + dev + " up") && Shell("ip -n " + ns + " link set lo up"));
    }
    root_ = fs::temp_directory_path() / ("two_units_" + id);
    fs::remove_all(root_);
    for (const char* unit : {"a", "b"}) {
      fs::create_directories(root_ / unit);
      RuntimeConfig config = DefaultRuntimeConfig();
      inet_aton("10.213.1.1", reinterpret_cast<in_addr*>(&config.lan1_address));
      inet_aton("255.255.255.0", reinterpret_cast<in_addr*>(&config.lan1_mask));
      inet_aton("10.213.2.1", reinterpret_cast<in_addr*>(&config.lan2_address));
      inet_aton("255.255.255.0", reinterpret_cast<in_addr*>(&config.lan2_mask));
      std::ofstream(root_ / unit / "Config.bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(&config), sizeof config);
    }
    const std::vector<uint8_t> code = Counter();
    std::ofstream(root_ / "a" / "j8.cod", std::ios::binary)
        .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    cable_ = std::make_unique<wbclient::ChildProcess>(std::vector<std::string>{
        "/usr/bin/socat", "pty,raw,echo=0,link=" + (root_ / "a" / "com5").string(),
        "pty,raw,echo=0,link=" + (root_ / "b" / "com5").string()});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root_ / "a" / "com5") && fs::exists(root_ / "b" / "com5"); }));
  }
  void TearDown() override {
    unit_b_.reset();
    unit_a_.reset();
    cable_.reset();
    if (made_) {
      Shell("ip netns delete " + ns_a_);
      Shell("ip netns delete " + ns_b_);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::unique_ptr<wbclient::ChildProcess> StartUnit(const std::string& ns, const char* unit, const char* mode) {
    const fs::path dir = root_ / unit;
    return std::make_unique<wbclient::ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "KOVSDK_COM5=" + (dir / "com5").string(), "ip", "netns", "exec",
                                 ns, VELMORA_PROGRAM, "--dir", dir.string(), "--redundancy-test", mode},
        (dir / "log.txt").string());
  }
  std::string Log(const char* unit) { return ReadAll(root_ / unit / "log.txt"); }
  bool Logged(const char* unit, const std::string& text) { return Log(unit).find(text) != std::string::npos; }

  std::string ns_a_, ns_b_;
  bool made_ = false;
  fs::path root_;
  std::unique_ptr<wbclient::ChildProcess> cable_, unit_a_, unit_b_;
};

TEST_F(TwoUnitTest, BFollowsAAndTakesOverWhenAIsKilled) {
  unit_a_ = StartUnit(ns_a_, "a", "main");
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "START AS ACTIVE MODE") && LastCycles(Log("a")) > 0; }))
      << Log("a");
  unit_b_ = StartUnit(ns_b_, "b", "backup");
  ASSERT_TRUE(WaitFor([&] { return Logged("b", "C> App code loaded from master"); })) << Log("b");
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "S> Complete app data sent to slave - system is ready"); }))
      << Log("a");
  EXPECT_TRUE(Logged("b", "C> Master is running an application!"));
  EXPECT_EQ(ReadAll(root_ / "b" / "j8.cod"), ReadAll(root_ / "a" / "j8.cod")) << "B's code is A's";

  std::this_thread::sleep_for(1500ms);  // A prints its count, B follows its data
  const uint64_t a_cycles = LastCycles(Log("a"));
  ASSERT_GT(a_cycles, 0u);
  unit_a_->Kill();
  ASSERT_TRUE(WaitFor([&] { return Logged("b", "Hot restart after redundant partner failure."); })) << Log("b");
  EXPECT_TRUE(Logged("b", "SWITCH TO ACTIVE MODE"));
  EXPECT_FALSE(Logged("b", "START AS ACTIVE MODE")) << "a takeover, not a cold start";
  ASSERT_TRUE(WaitFor([&] { return LastCycles(Log("b")) > 0; })) << Log("b");
  EXPECT_GE(LastCycles(Log("b")), a_cycles) << "B runs on from A's last cycle count, not from 0";
}

}  // namespace
}  // namespace velmora
