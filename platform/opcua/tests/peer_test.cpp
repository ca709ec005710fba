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
#include <string>

#include "missing_tool.h"
#include "test_server.h"

extern char** environ;

namespace velmora::ua {
namespace {

TEST(UaPeer, NodeOpcuaClientPassesEveryService) {
  const std::string modules = std::string(OPCUA_PEER_DIR) + "/node_modules";
  if (!std::filesystem::exists(modules + "/node-opcua-client"))
    SKIP_FOR_MISSING_TOOL() << "node-opcua-client not installed in " << modules << " (tools/opcua_peer/install.sh)";
  test::TestServer server;
  ASSERT_EQ(server.start(), kGood);

  int toPeer[2], fromPeer[2];
  ASSERT_EQ(::pipe(toPeer), 0);
  ASSERT_EQ(::pipe(fromPeer), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 2);
  posix_spawn_file_actions_addclose(&actions, toPeer[1]);
  posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
  const std::string port = std::to_string(server.port());
  const std::string nodePath = "NODE_PATH=" + modules;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(nodePath.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"node", OPCUA_PEER_SCRIPT, port.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char**>(argv), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toPeer[0]);
  ::close(fromPeer[1]);
  if (spawned != 0) {
    ::close(toPeer[1]);
    ::close(fromPeer[0]);
    SKIP_FOR_MISSING_TOOL() << "node not found";
  }

  // Follow the script's output; change the value when it asks.
  std::string output, line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool done = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fromPeer[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fromPeer[0], buffer, sizeof buffer);
    if (n <= 0) {
      done = true;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      output += buffer[i];
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      if (line == "CHANGE") {
        UaVariant v;
        v.setDouble(42.5);
        server.setValue("Double", v);
        [[maybe_unused]] ssize_t w = ::write(toPeer[1], "ok\n", 3);
      }
      line.clear();
    }
  }
  if (!done) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(toPeer[1]);
  ::close(fromPeer[0]);
  ASSERT_TRUE(done) << "the peer did not finish in time:\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("DONE"), std::string::npos) << output;
  // The operator's write reached the node manager.
  EXPECT_EQ(server.writeCount("Int16"), 1u);
}

}  // namespace
}  // namespace velmora::ua
