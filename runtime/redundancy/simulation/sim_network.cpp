#include "redundancy/simulation/sim_network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmora::sim {
namespace {

// What the kernels hold between the ends of a connection within one host.
constexpr size_t kLoopbackBytes = 65536;
// Between the hosts, drawn for each connection, small ones as likely as
// large: the window, below an application's full data exchange (some 290
// bytes of the pair's small data), as a real application's data are many
// times a real window, yet a fair part of it, so that the whole exchange
// takes a few windows, as a real one does; and the rate, which carries the
// full exchange in one to some nine milliseconds, within a cycle, as a LAN
// carries a real one (which is then no older than the exchange's lag when
// it arrives). Four-byte messages going to and fro fit any window many
// times.
constexpr double kWindowBytes[2] = {48, 256};
constexpr double kRateBytesPerMs[2] = {32, 256};
// A SYN that finds nothing is tried again this long after the first.
constexpr uint32_t kSynRetryMs[] = {0, 1000, 3000, 7000};

uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

size_t DrawSize(std::mt19937_64& rng, const double range[2]) {
  std::uniform_real_distribution<double> exponent(std::log(range[0]), std::log(range[1]));
  return static_cast<size_t>(std::exp(exponent(rng)));
}

}  // namespace

uint32_t LanAddress(int lan, bool next) { return Address(10, 0, static_cast<uint8_t>(lan), next ? 2 : 1); }

int SimNetwork::LanOf(uint32_t address) const {
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  return b[0] == 10 && b[1] == 0 && (b[2] == 1 || b[2] == 2) ? b[2] : 0;
}

void SimNetwork::SetHolder(uint32_t address, int host) {
  const int before = HolderOf(address);
  holder_[address] = host;
  if (before == host) return;
  for (auto& [id, c] : conns_) {
    if (c.side[0].address == address || c.side[1].address == address) c.dead = true;
  }
}

int SimNetwork::HolderOf(uint32_t address) const {
  const auto it = holder_.find(address);
  return it == holder_.end() ? -1 : it->second;
}

void SimNetwork::SetCut(int lan, bool cut) { cut_[lan] += cut ? 1 : -1; }

SimNetwork::Sock* SimNetwork::Find(int host, Socket socket) {
  const auto it = sockets_.find(socket);
  return it == sockets_.end() || it->second.host != host ? nullptr : &it->second;
}

const SimNetwork::Sock* SimNetwork::Find(int host, Socket socket) const {
  const auto it = sockets_.find(socket);
  return it == sockets_.end() || it->second.host != host ? nullptr : &it->second;
}

bool SimNetwork::CarriesConn(const Conn& c) const { return c.lan == 0 || (Carries(c.lan) && !c.dead); }

Socket SimNetwork::Listen(int host, uint16_t port, uint16_t backlog) {
  for (const auto& [n, s] : sockets_) {
    if (s.host == host && s.kind == Kind::kListener && s.port == port) return kNoSocket;
  }
  const Socket n = next_socket_++;
  Sock& s = sockets_[n];
  s.host = host;
  s.kind = Kind::kListener;
  s.port = port == 0 ? static_cast<uint16_t>(40000 + n % 20000) : port;
  s.backlog = backlog;
  return n;
}

Socket SimNetwork::Accept(int host, Socket listener) {
  Sock* l = Find(host, listener);
  if (l == nullptr || l->kind != Kind::kListener || l->pending.empty()) return kNoSocket;
  const int id = l->pending.front();
  l->pending.pop_front();
  return ConnectionSocket(host, id, 1);
}

Socket SimNetwork::ConnectionSocket(int host, int conn, int side) {
  const Socket n = next_socket_++;
  Sock& s = sockets_[n];
  s.host = host;
  s.kind = Kind::kConnection;
  s.conn = conn;
  s.side = side;
  return n;
}

Socket SimNetwork::Connect(int host, uint32_t local_address, uint16_t local_port, uint32_t address, uint16_t port) {
  const int lan = LanOf(address);
  if (lan == 0) return kNoSocket;
  // A fixed local address this host does not hold cannot be bound.
  if (local_address != 0 && HolderOf(local_address) != host) return kNoSocket;
  if (local_address == 0) {
    // The system's choice: this host's address on that LAN.
    for (bool next : {false, true}) {
      if (HolderOf(LanAddress(lan, next)) == host) local_address = LanAddress(lan, next);
    }
    if (local_address == 0) return kNoSocket;  // no route
  }
  const int id = next_conn_++;
  Conn& c = conns_[id];
  c.lan = HolderOf(address) == host ? 0 : lan;
  // Drawn for one within a host too: what a connection draws depends on the
  // connects before it alone.
  c.window = DrawSize(rng_, kWindowBytes);
  c.rate = DrawSize(rng_, kRateBytesPerMs);
  if (c.lan == 0) {
    c.window = kLoopbackBytes;
    c.rate = std::numeric_limits<size_t>::max();
  }
  c.side[0].host = host;
  c.side[0].address = local_address;
  c.side[0].port = local_port != 0 ? local_port : static_cast<uint16_t>(30000 + id % 30000);
  c.side[1].address = address;
  c.side[1].port = port;
  c.syn_at = Now();
  return ConnectionSocket(host, id, 0);
}

void SimNetwork::TrySyn(int id, Conn& c) {
  if (c.syn_tries >= 4 || Now() < c.syn_at + kSynRetryMs[c.syn_tries]) return;
  ++c.syn_tries;
  if (!CarriesConn(c)) return;
  const int target = HolderOf(c.side[1].address);
  if (target < 0) return;
  for (auto& [n, s] : sockets_) {
    if (s.host != target || s.kind != Kind::kListener || s.port != c.side[1].port) continue;
    // Linux takes one more than the backlog before it drops a SYN (which is
    // then tried again later).
    if (s.pending.size() > s.backlog) return;
    c.state = Conn::State::kEstablished;
    c.side[1].host = target;
    c.listener = static_cast<int>(n);
    s.pending.push_back(id);
    return;
  }
  c.state = Conn::State::kRefused;
}

int SimNetwork::ConnectPoll(int host, Socket socket, uint8_t* error) {
  *error = 0;
  const Sock* s = Find(host, socket);
  if (s == nullptr || s->kind != Kind::kConnection) {
    *error = 1;
    return 1;
  }
  const Conn& c = conns_.at(s->conn);
  if (c.state == Conn::State::kEstablished && !c.side[0].reset) return 0;
  if (c.state == Conn::State::kRefused) {
    *error = 2;
  } else if (c.state != Conn::State::kSyn) {
    *error = 1;
  }
  return 1;
}

uint16_t SimNetwork::Send(int host, Socket socket, uint16_t length, const void* data, uint8_t* error,
                          uint32_t later_ms) {
  *error = 0;
  Sock* s = Find(host, socket);
  if (s == nullptr || s->kind != Kind::kConnection) {
    *error = 1;
    return 0;
  }
  Conn& c = conns_.at(s->conn);
  Side& me = c.side[s->side];
  const Side& other = c.side[1 - s->side];
  if (c.state == Conn::State::kSyn) return 0;
  if (c.state != Conn::State::kEstablished || me.reset) {
    *error = 1;
    return 0;
  }
  const size_t used = me.flight.size() + other.inbox.size();
  const size_t n = std::min<size_t>(length, used >= c.window ? 0 : c.window - used);
  if (n == 0) return 0;
  const auto* b = static_cast<const uint8_t*>(data);
  me.flight.insert(me.flight.end(), b, b + n);
  // The bytes keep their order: none leaves before those sent before it.
  uint32_t leaves_at = Now() + later_ms;
  if (!me.sends.empty()) leaves_at = std::max(leaves_at, me.sends.back().leaves_at);
  if (!me.sends.empty() && me.sends.back().leaves_at == leaves_at) {
    me.sends.back().bytes += n;
  } else {
    me.sends.push_back(Side::Sent{leaves_at, n});
  }
  return static_cast<uint16_t>(n);
}

uint16_t SimNetwork::Receive(int host, Socket socket, uint16_t length, void* buffer, uint8_t* error) {
  *error = 0;
  Sock* s = Find(host, socket);
  if (s == nullptr || s->kind != Kind::kConnection) {
    *error = 1;
    return 0;
  }
  Conn& c = conns_.at(s->conn);
  if (c.state == Conn::State::kSyn) return 0;
  if (c.state != Conn::State::kEstablished) {
    *error = 1;
    return 0;
  }
  Side& me = c.side[s->side];
  const size_t n = std::min<size_t>(length, me.inbox.size());
  std::copy_n(me.inbox.begin(), n, static_cast<uint8_t*>(buffer));
  me.inbox.erase(me.inbox.begin(), me.inbox.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == 0 && me.reset) *error = 1;
  return static_cast<uint16_t>(n);
}

void SimNetwork::CloseSock(Socket number) {
  const auto it = sockets_.find(number);
  if (it == sockets_.end()) return;
  Sock s = it->second;
  sockets_.erase(it);
  if (s.kind == Kind::kListener) {
    // What its kernel took and nobody accepted is reset.
    for (int id : s.pending) {
      Conn& c = conns_.at(id);
      c.side[1].closed = true;
      c.side[1].reset_in_flight = true;
    }
    return;
  }
  Conn& c = conns_.at(s.conn);
  Side& me = c.side[s.side];
  me.closed = true;
  // What was sent is on the wire already (it arrives before the reset); the
  // peer then gets a reset.
  if (c.state == Conn::State::kEstablished) {
    me.reset_in_flight = true;
  } else {
    c.state = Conn::State::kRefused;
    c.side[1].closed = true;
  }
}

void SimNetwork::Close(int host, Socket socket) {
  if (Find(host, socket) != nullptr) CloseSock(socket);
}

void SimNetwork::ProcessDied(int host) {
  std::vector<Socket> mine;
  for (const auto& [n, s] : sockets_) {
    if (s.host == host) mine.push_back(n);
  }
  for (Socket n : mine) CloseSock(n);
}

uint32_t SimNetwork::PeerAddress(int host, Socket socket) const {
  const Sock* s = Find(host, socket);
  if (s == nullptr || s->kind != Kind::kConnection) return 0;
  return conns_.at(s->conn).side[1 - s->side].address;
}

uint32_t SimNetwork::LocalAddress(int host, Socket socket) const {
  const Sock* s = Find(host, socket);
  if (s == nullptr || s->kind != Kind::kConnection) return 0;
  return conns_.at(s->conn).side[s->side].address;
}

uint16_t SimNetwork::LocalPort(int host, Socket socket) const {
  const Sock* s = Find(host, socket);
  if (s == nullptr) return 0;
  return s->kind == Kind::kListener ? s->port : conns_.at(s->conn).side[s->side].port;
}

void SimNetwork::Deliver() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = it->second;
    if (c.state == Conn::State::kSyn) TrySyn(it->first, c);
    if (c.state == Conn::State::kEstablished && CarriesConn(c)) {
      for (int k = 0; k < 2; ++k) {
        Side& from = c.side[k];
        Side& to = c.side[1 - k];
        // What left before this millisecond arrives, as much as the cable
        // carries in one.
        size_t carried = 0;
        while (!from.sends.empty() && from.sends.front().leaves_at < Now() && carried < c.rate) {
          Side::Sent& sent = from.sends.front();
          const size_t n = std::min(sent.bytes, c.rate - carried);
          const auto end = from.flight.begin() + static_cast<std::ptrdiff_t>(n);
          if (!to.closed) to.inbox.insert(to.inbox.end(), from.flight.begin(), end);
          from.flight.erase(from.flight.begin(), end);
          carried += n;
          sent.bytes -= n;
          if (sent.bytes == 0) from.sends.pop_front();
        }
        // A reset arrives behind what was sent before it, which stays
        // readable; then the receive reports the broken connection.
        if (from.reset_in_flight && from.flight.empty()) {
          from.reset_in_flight = false;
          to.reset = true;
        }
      }
    }
    const bool gone = c.side[0].closed && (c.side[1].closed || c.state != Conn::State::kEstablished);
    if (gone && !c.side[0].reset_in_flight && !c.side[1].reset_in_flight) {
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SimNetwork::SocketsOf(int host) const {
  return static_cast<size_t>(
      std::count_if(sockets_.begin(), sockets_.end(), [host](const auto& s) { return s.second.host == host; }));
}

bool SimNetwork::Linked(int host, int other, int lan) const {
  for (const auto& [id, c] : conns_) {
    if (c.lan != lan || c.state != Conn::State::kEstablished || !CarriesConn(c)) continue;
    if (c.side[0].closed || c.side[1].closed || c.side[0].reset || c.side[1].reset) continue;
    const int a = c.side[0].host, b = c.side[1].host;
    if ((a == host && b == other) || (a == other && b == host)) return true;
  }
  return false;
}

}  // namespace velmora::sim
