// The network loop: one thread, poll() over the listener, a wake-up
// descriptor and every connection; no call in it blocks. Requests and the
// core's timers run on this thread only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "connection_stage.h"
#include "core_module.h"
#include "server_application.h"

namespace velmora::ua {

namespace {
constexpr size_t kReadSize = 65536;
// Bytes read from one connection per pass, so that one busy peer cannot
// starve the others.
constexpr size_t kReadPerPass = 1 << 20;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "192.168.1.20:49152", for the traces that name a client.
std::string PeerText(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

struct Connection {
  int fd;
  std::unique_ptr<SecureConnection> channel;
  StageClock times;
  bool dead = false;
};
}  // namespace

struct UaModule::Impl {
  ServerConfigData* config = nullptr;
  UaCoreModule* core = nullptr;
  int listener = -1;
  int wake = -1;
  std::string host;
  uint16_t port = 0;
  std::string failure;
  uint32_t maxConnections = 100;
  StageLimits stageLimits{};
  size_t maxPendingOutput = 0;
  uint32_t nextChannelId = 1;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::list<Connection> connections;

  int64_t nowMs() const { return config->monotonicClock ? config->monotonicClock() : SteadyMs(); }
  void run();
  void acceptAll(int64_t now);
  bool makeRoom();
  void updateStages(int64_t now);
  void closeExpired(int64_t now);
  void serve(Connection& c, short revents, int64_t now);
  void flush(Connection& c);
  void drop(Connection& c);
  // Notes why start-up failed, with the system's words for `error`; 1.
  int failed(int error);
};

int UaModule::Impl::failed(int error) {
  char text[128];
  failure = "TCP port " + std::to_string(port) + ": " + strerror_r(error, text, sizeof text);
  return 1;
}

UaModule::UaModule() : impl_(std::make_unique<Impl>()) {}

UaModule::~UaModule() { shutDown(); }

int UaModule::initialize(ServerConfigData* config) {
  if (!config || !config->endpoint(0)) return 1;
  const std::string& url = config->endpoint(0)->endpointUrl();
  if (url.rfind("opc.tcp://", 0) != 0) return 1;
  impl_->config = config;
  impl_->host = config->endpoint(0)->host();
  impl_->port = config->endpoint(0)->port();
  impl_->maxConnections = config->limits.maxConnections ? config->limits.maxConnections : 100;
  impl_->stageLimits = StageLimits::From(config->limits);
  const size_t maxMessage = config->limits.maxMessageSize ? config->limits.maxMessageSize : 16777216;
  // Room for one whole response and its chunk headers, and then some: a
  // peer that reads nothing is closed once this much waits for it.
  impl_->maxPendingOutput = 2 * maxMessage + (1 << 20);
  return 0;
}

int UaModule::startUp(UaCoreModule* core) {
  if (!impl_->config || !core || impl_->thread.joinable()) return 1;
  impl_->failure.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return impl_->failed(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(impl_->port);
  // An endpoint that names an address is served there only (127.0.0.1: not
  // from the network); a host name stands for the controller itself.
  if (::inet_pton(AF_INET, impl_->host.c_str(), &address.sin_addr) != 1) address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    const int error = errno;
    ::close(fd);
    return impl_->failed(error);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(address.sin_port);
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake < 0) {
    const int error = errno;
    ::close(fd);
    return impl_->failed(error);
  }
  impl_->listener = fd;
  impl_->core = core;
  core->setListeningPort(impl_->port);
  impl_->stopping = false;
  impl_->thread = std::thread([this] { impl_->run(); });
  return 0;
}

void UaModule::shutDown() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake, &one, sizeof one);
  impl_->thread.join();
  for (auto& c : impl_->connections) impl_->drop(c);
  impl_->connections.clear();
  ::close(impl_->listener);
  ::close(impl_->wake);
  impl_->listener = impl_->wake = -1;
}

uint16_t UaModule::port() const { return impl_->port; }

const std::string& UaModule::failure() const { return impl_->failure; }

void UaModule::Impl::drop(Connection& c) {
  if (c.dead) return;
  c.dead = true;
  c.channel->close();
  ::close(c.fd);
}

void UaModule::Impl::flush(Connection& c) {
  std::string& out = c.channel->output();
  while (!out.empty()) {
    const ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    return drop(c);
  }
  if (out.size() > maxPendingOutput) return drop(c);
  if (c.channel->closing() && out.empty()) drop(c);
}

void UaModule::Impl::updateStages(int64_t now) {
  const auto inSession = core->channelsInSession();
  for (auto& c : connections) {
    if (c.dead) continue;
    const SecureConnection& channel = *c.channel;
    ConnectionStage stage = ConnectionStage::AwaitingHello;
    if (inSession.count(&channel)) stage = ConnectionStage::InSession;
    else if (channel.channelOpen()) stage = ConnectionStage::AwaitingSession;
    else if (channel.helloReceived()) stage = ConnectionStage::AwaitingChannel;
    c.times.enter(stage, now);
  }
}

void UaModule::Impl::closeExpired(int64_t now) {
  for (auto& c : connections)
    if (!c.dead && now >= c.times.deadlineMs(stageLimits)) drop(c);
}

// Every slot is taken: the connection idle the longest among those without
// an activated session makes room, told why. A client in a session is never
// put out by a newcomer; so the slots cannot be held by peers that stop half
// way, however many they open.
bool UaModule::Impl::makeRoom() {
  Connection* idlest = nullptr;
  for (auto& c : connections) {
    if (c.dead || !c.times.replaceable()) continue;
    if (!idlest || c.times.lastInputMs() < idlest->times.lastInputMs()) idlest = &c;
  }
  if (!idlest) return false;
  idlest->channel->abort(kBadTcpServerTooBusy, "replaced by a new connection");
  flush(*idlest);
  drop(*idlest);
  connections.remove_if([](const Connection& c) { return c.dead; });
  return true;
}

void UaModule::Impl::acceptAll(int64_t now) {
  connections.remove_if([](const Connection& c) { return c.dead; });
  // Stages as the requests of this pass left them: a session activated just
  // now is not put out.
  updateStages(now);
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connections.size() >= maxConnections && !makeRoom()) {
      // Told why, then closed: the peer may try again later.
      static const char busy[] = {'E', 'R', 'R', 'F', 16, 0, 0, 0, 0, 0, 0x7D, static_cast<char>(0x80), -1, -1, -1, -1};
      [[maybe_unused]] ssize_t n = ::send(fd, busy, sizeof busy, MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    ChannelSettings settings = core->channelSettings();
    auto channel = std::make_unique<SecureConnection>(core, settings, nextChannelId++, PeerText(from));
    connections.push_back(Connection{fd, std::move(channel), StageClock(now), false});
    if (nextChannelId == 0) nextChannelId = 1;
  }
}

void UaModule::Impl::serve(Connection& c, short revents, int64_t now) {
  if (revents & POLLIN) {
    char buffer[kReadSize];
    size_t total = 0;
    while (!c.dead && total < kReadPerPass) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        total += static_cast<size_t>(n);
        c.times.input(now);
        c.channel->receive(std::string_view(buffer, static_cast<size_t>(n)));
        if (c.channel->closing()) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      drop(c);  // closed by the peer or broken
      return;
    }
  } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    drop(c);
    return;
  }
  flush(c);
}

void UaModule::Impl::run() {
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  while (!stopping) {
    const int64_t now = nowMs();
    int64_t deadline = core->nextDeadlineMs();
    for (const auto& c : connections) deadline = std::min(deadline, c.times.deadlineMs(stageLimits));
    const int timeout = static_cast<int>(std::clamp<int64_t>(deadline - now, 0, 1000));

    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wake, POLLIN, 0});
    fds.push_back(pollfd{listener, POLLIN, 0});
    for (auto& c : connections) {
      short events = POLLIN;
      if (!c.channel->output().empty()) events |= POLLOUT;
      fds.push_back(pollfd{c.fd, events, 0});
      polled.push_back(&c);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (stopping) break;
    const int64_t woken = nowMs();
    if (ready > 0) {
      if (fds[0].revents) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wake, &value, sizeof value);
      }
      for (size_t i = 0; i < polled.size(); ++i)
        if (fds[i + 2].revents) serve(*polled[i], fds[i + 2].revents, woken);
      if (fds[1].revents & POLLIN) acceptAll(woken);
    }
    const int64_t after = nowMs();
    core->runTimers(after);
    updateStages(after);
    closeExpired(after);
    // Answers that timers produced (Publish) go out now.
    for (auto& c : connections)
      if (!c.dead) flush(c);
    connections.remove_if([](const Connection& c) { return c.dead; });
  }
}

}  // namespace velmora::ua
