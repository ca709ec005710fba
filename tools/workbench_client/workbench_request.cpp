// A workbench request from the command line, for end-to-end tests and
// operators that drive the running runtime from a script: prints the status
// reply and exits 0 when it is 0. A refused request is printed with the
// runtime's reason beside the status:
//
//   status 1: Warm start of "Demo" refused (1): an application is loaded
//
// The workbench reply is a status only; the reason is the trace line the
// runtime writes for every refusal, read from its event server (on the port
// the connection check names, else 9000). The event server keeps no trace
// for a client that was not subscribed when it was written, so the
// subscription comes first; but the request goes out without waiting for the
// subscription's first answer (on an idle runtime that comes only after about
// 2 s), and the reason is waited for only after a refusal. Without an event
// server the status is printed alone.
//
//   workbench_request PORT stop|start|warm [NAME]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "event_client/event_client.h"
#include "workbench_client/workbench_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The event server's port unless the runtime was given another.
constexpr uint16_t kDefaultEventPort = 9000;
// A hello comes at the server's next poll: a cycle, or at once on an idle
// runtime. Bounded for a runtime that does not poll at all.
constexpr milliseconds kHelloBound{3000};
// The refusal is traced before the status is sent: it follows at once.
constexpr milliseconds kReasonBound{2000};

// The event server's port as the runtime's connection check names it.
uint16_t EventPort(wbclient::TcpLink& workbench) {
  const auto check = workbench.Extended(wbclient::ConnectionCheckFrame(1, std::nullopt));
  if (!check || check->status != 0 || check->data.size() < 2) return kDefaultEventPort;
  return static_cast<uint16_t>(check->data[0] << 8 | check->data[1]);
}

// Connects and takes the hello: the server holds a place for the link.
bool ConnectHeld(evclient::Link& link, uint16_t port) {
  return link.Connect(port) && link.Receive(kHelloBound).has_value();
}

const evclient::RequestOptions kTraces = evclient::RequestOptions().Mask(evclient::kMaskTraces);

// Subscribes to trace events; true once every trace from now on reaches
// this client. The server reads a held client's request at its next poll,
// and a poll steps every client under the lock that every trace takes before
// it greets the connections made before it began. So a second connection made
// after the request is greeted by a poll that has read the request, and its
// hello says so: one poll, not the ~2 s the server takes to answer a request
// on an idle runtime.
bool SubscribeToTraces(evclient::Link& events, uint16_t port) {
  if (port == 0 || !ConnectHeld(events, port) || !events.Request(kTraces)) return false;
  evclient::Link fence;
  if (!ConnectHeld(fence, port)) return false;
  // A place keeps what its last connection did not acknowledge, and gives it
  // to the next one at once: none of it is a reply to this request.
  while (events.Readable(milliseconds(0))) {
    if (!events.Receive() || !events.Request(kTraces)) return false;
  }
  return true;
}

// The first refusal traced since the subscription; empty when none comes in
// time. Each frame is acknowledged, so that the place leaves nothing of it
// to the next connection.
std::string RefusalTraced(evclient::Link& events) {
  const auto end = Clock::now() + kReasonBound;
  while (Clock::now() < end) {
    const auto frame = events.Receive(std::chrono::duration_cast<milliseconds>(end - Clock::now()));
    if (!frame || !events.Request(kTraces)) return "";
    for (const evclient::Item& item : frame->items) {
      std::string text = item.Text();
      if (text.find(" refused (") == std::string::npos) continue;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return text;
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s PORT stop|start|warm [NAME]\n", argv[0]);
    return 2;
  }
  uint8_t kind = 0;
  if (std::strcmp(argv[2], "stop") == 0) kind = 5;
  if (std::strcmp(argv[2], "start") == 0) kind = 6;
  if (std::strcmp(argv[2], "warm") == 0) kind = 7;
  if (kind == 0) {
    std::fprintf(stderr, "unknown request \"%s\"\n", argv[2]);
    return 2;
  }
  wbclient::TcpLink link;
  if (!link.Connect(static_cast<uint16_t>(std::atoi(argv[1])))) {
    std::fprintf(stderr, "cannot connect to port %s\n", argv[1]);
    return 1;
  }
  evclient::Link events;
  const bool subscribed = SubscribeToTraces(events, EventPort(link));
  const auto status = link.Status(wbclient::StartFrame(kind, kind == 7, false, argc == 4 ? argv[3] : ""));
  if (!status) {
    std::fprintf(stderr, "no status reply\n");
    return 1;
  }
  const std::string reason = *status != 0 && subscribed ? RefusalTraced(events) : "";
  if (reason.empty()) {
    std::printf("status %u\n", unsigned{*status});
  } else {
    std::printf("status %u: %s\n", unsigned{*status}, reason.c_str());
  }
  return *status == 0 ? 0 : 1;
}
