// The layer against an outside client: node-opcua-client, installed into the
// build tree by tools/opcua_peer/install.sh. Skipped when it is not there.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "missing_tool.h"
#include "test_server.h"
#include "ua_test_client.h"

extern char** environ;

namespace velmora::ua {
namespace {

const std::string kModules = std::string(OPCUA_PEER_DIR) + "/node_modules";

struct PeerRun {
  bool started = false;
  bool finished = false;
  int status = -1;
  std::string output;
  bool passed() const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs peer.js against the port; each line it prints goes to onLine, which
// may answer on the script's stdin through the descriptor it is given.
PeerRun RunPeer(uint16_t serverPort, const std::string& mode, const std::function<void(const std::string&, int)>& onLine) {
  PeerRun run;
  int toPeer[2], fromPeer[2];
  if (::pipe(toPeer) != 0) return run;
  if (::pipe(fromPeer) != 0) {
    ::close(toPeer[0]);
    ::close(toPeer[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 2);
  posix_spawn_file_actions_addclose(&actions, toPeer[1]);
  posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
  const std::string port = std::to_string(serverPort);
  const std::string nodePath = "NODE_PATH=" + kModules;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(nodePath.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"node", OPCUA_PEER_SCRIPT, port.c_str(), mode.empty() ? nullptr : mode.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char**>(argv), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toPeer[0]);
  ::close(fromPeer[1]);
  run.started = spawned == 0;
  if (run.started) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!run.finished && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fromPeer[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fromPeer[0], buffer, sizeof buffer);
      if (n <= 0) {
        run.finished = true;
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        run.output += buffer[i];
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        if (onLine) onLine(line, toPeer[1]);
        line.clear();
      }
    }
    if (!run.finished) ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
  }
  ::close(toPeer[1]);
  ::close(fromPeer[0]);
  return run;
}

class UaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kModules + "/node-opcua-client"))
      SKIP_FOR_MISSING_TOOL() << "node-opcua-client not installed in " << kModules << " (tools/opcua_peer/install.sh)";
  }
};

TEST_F(UaPeer, NodeOpcuaClientPassesEveryService) {
  test::TestServer server;
  ASSERT_EQ(server.start(), kGood);
  // Change the value when the script asks.
  const PeerRun peer = RunPeer(server.port(), "", [&server](const std::string& line, int toPeer) {
    if (line != "CHANGE") return;
    UaVariant v;
    v.setDouble(42.5);
    server.setValue("Double", v);
    [[maybe_unused]] ssize_t w = ::write(toPeer, "ok\n", 3);
  });
  if (!peer.started) SKIP_FOR_MISSING_TOOL() << "node not found";
  ASSERT_TRUE(peer.finished) << "the peer did not finish in time:\n" << peer.output;
  EXPECT_TRUE(peer.passed()) << peer.output;
  EXPECT_NE(peer.output.find("DONE"), std::string::npos) << peer.output;
  // The operator's write reached the node manager.
  EXPECT_EQ(server.writeCount("Int16"), 1u);
}

// Peers that stopped after their Hello hold every connection slot; a real
// client still gets in, each of its connections replacing one of them. The
// server's clock stands still: however slowly node starts, no time limit
// closes a stalled peer, only the newcomers do.
TEST_F(UaPeer, NodeOpcuaReadsPastAFullHouseOfHelloOnlyPeers) {
  test::TestServer server;
  server.config().monotonicClock = [] { return int64_t{1000000}; };
  ASSERT_EQ(server.start(), kGood);
  std::vector<std::unique_ptr<test::UaTestClient>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<test::UaTestClient>());
    ASSERT_TRUE(stalled.back()->connect(server.port())) << i;
    ASSERT_TRUE(stalled.back()->hello()) << i;
  }
  const PeerRun peer = RunPeer(server.port(), "read", nullptr);
  if (!peer.started) SKIP_FOR_MISSING_TOOL() << "node not found";
  ASSERT_TRUE(peer.finished) << "the peer did not finish in time:\n" << peer.output;
  EXPECT_TRUE(peer.passed()) << peer.output;
  EXPECT_TRUE(stalled.front()->waitClosed()) << "the idlest was replaced";
  EXPECT_FALSE(stalled.back()->waitClosed(200)) << "the freshest kept its slot";
}

}  // namespace
}  // namespace velmora::ua
