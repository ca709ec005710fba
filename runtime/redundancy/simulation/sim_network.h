#pragma once
// The network of a simulated pair: two hosts on LAN 1 and LAN 2 and the
// kernels' TCP as the layer's sockets meet it. It gives what a kernel gives:
// a connect to a host whose process is gone (killed, restarting) or holds
// off its listener is refused at once; one over a cut cable, or to an
// address nobody holds, hangs (the SYN is tried again after 1, 3 and 7 s); a
// frozen process's kernel still accepts into the backlog and buffers what
// comes; bytes sent over a cut cable wait in flight and arrive once it
// carries again; a close resets the connection: what was sent before it
// arrives, then the reset, once the cable carries. What one side sends the
// other can read no sooner than the next millisecond.
//
// A connection between the hosts carries so many bytes a millisecond, and
// its kernels hold so many between its ends (sent and not yet read, the
// send buffer and the receiver's window together): a send takes what fits,
// and a data exchange or a code transfer leaves in several sends and
// arrives over several milliseconds, so that a stall, a kill or a cut can
// fall inside it. Both are drawn for each connection from the network's
// seed; one within a host carries at once.
//
// Sockets are numbers of this network (never 0 or -1), each of one host.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "foundation/sockets.h"

namespace velmora::sim {

// The LAN addresses: LAN n's configured address and the one after it.
uint32_t LanAddress(int lan, bool next);

class SimNetwork {
 public:
  static constexpr int kHosts = 2;
  SimNetwork(const uint32_t* now, uint64_t seed) : now_(now), rng_(seed) {}

  // Who holds an address (-1 nobody). Connections from or to an address
  // that moves away carry nothing any more.
  void SetHolder(uint32_t address, int host);
  int HolderOf(uint32_t address) const;
  void SetCut(int lan, bool cut);
  bool Carries(int lan) const { return cut_[lan] == 0; }
  // The host's process dies: its kernel closes every socket it had.
  void ProcessDied(int host);

  Socket Listen(int host, uint16_t port, uint16_t backlog);
  Socket Accept(int host, Socket listener);
  Socket Connect(int host, uint32_t local_address, uint16_t local_port, uint32_t address, uint16_t port);
  // 0 connected; 1 still connecting (error 0), failed (error 1), refused (error 2).
  int ConnectPoll(int host, Socket socket, uint8_t* error);
  // `later_ms`: the sending pass spent that long before this send (in a
  // call that blocks): what it sends leaves no sooner.
  uint16_t Send(int host, Socket socket, uint16_t length, const void* data, uint8_t* error, uint32_t later_ms = 0);
  uint16_t Receive(int host, Socket socket, uint16_t length, void* buffer, uint8_t* error);
  void Close(int host, Socket socket);
  uint32_t PeerAddress(int host, Socket socket) const;
  uint32_t LocalAddress(int host, Socket socket) const;
  uint16_t LocalPort(int host, Socket socket) const;

  // What the cables carry up to now.
  void Deliver();
  // Open sockets of a host (a closed one is gone at once).
  size_t SocketsOf(int host) const;
  // A connection between the two hosts on that LAN carries, neither side
  // closed.
  bool Linked(int host, int other, int lan) const;

 private:
  enum class Kind : uint8_t { kListener, kConnection };
  struct Side {
    int host = -1;
    uint32_t address = 0;
    uint16_t port = 0;
    std::deque<uint8_t> flight;  // sent, not yet arrived at the other side
    // The sends in flight, in order: when each may leave (the millisecond
    // after it was made at the soonest) and how many of its bytes are left.
    struct Sent {
      uint32_t leaves_at;
      size_t bytes;
    };
    std::deque<Sent> sends;
    std::deque<uint8_t> inbox;   // arrived, not yet read
    bool closed = false;         // this side's socket is closed
    bool reset_in_flight = false;
    bool reset = false;          // the other side's reset arrived
  };
  struct Conn {
    int lan = 0;  // 0: within one host
    size_t window = 0;  // bytes its kernels hold between the ends, each way
    size_t rate = 0;    // bytes the cable carries a millisecond, each way
    Side side[2];  // 0 the connecting side, 1 the accepting side
    enum class State : uint8_t { kSyn, kEstablished, kRefused, kDropped } state = State::kSyn;
    uint32_t syn_at = 0;
    int syn_tries = 0;
    int listener = 0;  // the listener it reached (kEstablished, not yet accepted)
    bool dead = false;  // an address moved away: nothing arrives any more
  };
  struct Sock {
    int host = -1;
    Kind kind = Kind::kConnection;
    uint16_t port = 0;
    uint16_t backlog = 0;
    std::deque<int> pending;  // listener: connections its kernel took
    int conn = 0;
    int side = 0;
  };

  uint32_t Now() const { return *now_; }
  int LanOf(uint32_t address) const;
  Sock* Find(int host, Socket socket);
  const Sock* Find(int host, Socket socket) const;
  void CloseSock(Socket number);
  void TrySyn(int id, Conn& c);
  // A socket of `host` on connection `conn`, at its end `side` (0 the connecting one).
  Socket ConnectionSocket(int host, int conn, int side);
  bool CarriesConn(const Conn& c) const;

  const uint32_t* now_;
  std::mt19937_64 rng_;  // each connection's window and rate
  int cut_[3] = {};
  std::map<uint32_t, int> holder_;
  std::map<Socket, Sock> sockets_;
  std::map<int, Conn> conns_;
  Socket next_socket_ = 100;
  int next_conn_ = 1;
};

}  // namespace velmora::sim
