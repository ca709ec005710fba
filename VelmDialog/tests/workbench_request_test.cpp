// The command-line workbench against the running program: a refused request
// is printed with the runtime's reason beside its status, as the trace names
// it; a request that succeeds prints its status alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "events/event_server.h"
#include "foundation/ready_wait.h"
#include "missing_driver_application.h"
#include "shell_command.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/wire.h"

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

namespace {

// An event server of the test's own whose clock never moves: it answers a
// subscription only with what was traced for it, never with the hello it
// would send after a quiet while. A tool that waited for that answer before
// sending its request would wait in vain.
class StillEventServer {
 public:
  StillEventServer() {
    velmora::EventServerConfig config{};
    config.queue_sizes[0] = 1024;
    config.queue_sizes[1] = config.queue_sizes[2] = config.queue_sizes[3] = 32000;
    memory_ = std::malloc(velmora::EventServerSize(&config));
    server_ = static_cast<velmora::EventServer*>(memory_);
    opened_ = velmora::EventServerOpen(server_, &config) == 0;
    if (opened_) poller_ = std::thread([this] { Serve(); });
  }
  ~StillEventServer() {
    ending_ = true;
    if (poller_.joinable()) poller_.join();
    if (opened_) velmora::EventServerClose(server_);
    std::free(memory_);
  }
  bool opened() const { return opened_; }
  velmora::EventServer* get() { return server_; }
  uint16_t port() { return velmora::EventServerLocalPort(server_); }
  bool AnyClientTakesTraces() {
    for (int k = 0; k < velmora::kEventClientCount; ++k) {
      if ((velmora::EventClientMask(server_, k) & velmora::kEventTrace) != 0) return true;
    }
    return false;
  }

 private:
  // As the runtime's main thread serves it: one wait on its sockets, a poll.
  void Serve() {
    while (!ending_) {
      velmora::ReadyWait wait;
      velmora::EventServerWatch(server_, &wait);
      wait.Wait(5);
      velmora::EventServerPoll(server_, kStillTick);
    }
  }
  static constexpr uint32_t kStillTick = 1000;
  void* memory_ = nullptr;
  velmora::EventServer* server_ = nullptr;
  bool opened_ = false;
  std::atomic<bool> ending_{false};
  std::thread poller_;
};

// The runtime's side of the workbench wire for one connection: the
// connection check names the event port; a start or stop request is
// answered with `status`, a refusal traced first, as the runtime does.
class OneRequestWorkbench {
 public:
  OneRequestWorkbench(StillEventServer& events, uint16_t status) : events_(events), status_(status) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 1) == 0 &&
                 getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    if (listening_) server_ = std::thread([this] { Serve(); });
  }
  ~OneRequestWorkbench() {
    shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    close(listener_);
  }
  bool listening() const { return listening_; }
  uint16_t port() const { return port_; }
  bool request_came() const { return request_came_; }
  bool subscribed_when_it_came() const { return subscribed_when_it_came_; }

 private:
  static bool ReadAll(int fd, uint8_t* out, size_t count) {
    for (size_t got = 0; got < count;) {
      const ssize_t n = read(fd, out + got, count - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    uint8_t head[4];
    while (ReadAll(fd, head, 4) && head[0] == 'J' && head[1] == '8') {
      wbclient::Bytes rest(wbclient::GetU16(head + 2));
      if (rest.empty() || !ReadAll(fd, rest.data(), rest.size())) break;
      wbclient::Bytes reply;
      if (rest[0] == 1 && rest.size() >= 2) {
        const uint16_t port = events_.port();
        reply = wbclient::Frame(1, {rest[1], 0, 0, 2, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
      } else {
        subscribed_when_it_came_ = events_.AnyClientTakesTraces();
        request_came_ = true;
        if (status_ != 0) {
          velmora::PostTraceEvent(events_.get(), "Warm start of \"Demo\" refused (1): an application is loaded\n");
        }
        reply = wbclient::Frame(rest[0], {static_cast<uint8_t>(status_ >> 8), static_cast<uint8_t>(status_)});
      }
      if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    close(fd);
  }

  StillEventServer& events_;
  const uint16_t status_;
  int listener_ = -1;
  bool listening_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> request_came_{false};
  std::atomic<bool> subscribed_when_it_came_{false};
  std::thread server_;
};

// The request goes out before anything waits for the event server's answer
// to the subscription (that answer never comes here), and yet the reason of
// a refusal is printed: the subscription held when the request came.
TEST(WorkbenchRequest, SendsTheRequestFirstAndWaitsForAReasonOnlyAfterARefusal) {
  struct Case {
    const char* request;
    uint16_t status;
    const char* printed;
  } cases[] = {
      {"warm", 1, "status 1: Warm start of \"Demo\" refused (1): an application is loaded\n"},
      {"stop", 0, "status 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    StillEventServer events;
    ASSERT_TRUE(events.opened());
    OneRequestWorkbench workbench(events, c.status);
    ASSERT_TRUE(workbench.listening());
    const CommandResult printed = Request(workbench.port(), c.request);
    EXPECT_EQ(printed.output, c.printed);
    EXPECT_EQ(printed.status, c.status);
    EXPECT_TRUE(workbench.request_came());
    EXPECT_TRUE(workbench.subscribed_when_it_came()) << "a trace written at the request reaches the tool";
  }
}

}  // namespace
