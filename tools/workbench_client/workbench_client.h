#pragma once
// A workbench over TCP or a serial line: sends request frames and waits, with
// a time-out, for the reply. Blocking by design: the server under test runs on
// its own thread, as the runtime's main thread does.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "workbench_client/wire.h"

namespace wbclient {

using Millis = std::chrono::milliseconds;
constexpr Millis kDefaultTimeout{3000};

class Link {
 public:
  virtual ~Link() = default;
  virtual bool Send(const Bytes& bytes) = 0;
  // The next reply frame, or nothing when none arrives in time or the bytes
  // are not a well-formed reply (a serial reply whose CRC fails included).
  virtual std::optional<Reply> Receive(Millis timeout = kDefaultTimeout) = 0;

  std::optional<Reply> Request(const Bytes& frame, Millis timeout = kDefaultTimeout);
  std::optional<uint16_t> Status(const Bytes& frame);
  std::optional<FileReply> File(const Bytes& frame);
  std::optional<ExtendedReply> Extended(const Bytes& frame);

  // Download begin, data in pieces of at most `piece` bytes, end; the status
  // of the first request that fails, else of the end request.
  std::optional<uint16_t> Download(uint8_t block_type, const std::string& name, const Bytes& image,
                                   size_t piece = 1000);
  // A whole file-service write: its final checksum from the server, or nothing
  // when a step failed.
  std::optional<uint32_t> WriteFile(const std::string& name, const Bytes& content, size_t block = 800);
  // A whole file-service read: content and the server's checksum.
  struct ReadResult {
    Bytes content;
    uint32_t size = 0;
    uint32_t checksum = 0;
  };
  std::optional<ReadResult> ReadFile(const std::string& name);
};

class TcpLink : public Link {
 public:
  TcpLink() = default;
  ~TcpLink() override;
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  // From the loopback address `source` when given (all of 127.0.0.0/8 is
  // local), so that one test can be several peers.
  bool Connect(uint16_t port, Millis timeout = kDefaultTimeout, const char* source = nullptr);
  void Close();
  bool Send(const Bytes& bytes) override;
  std::optional<Reply> Receive(Millis timeout = kDefaultTimeout) override;
  // Raw bytes up to `count` within the time-out (for Modbus replies).
  Bytes ReceiveRaw(size_t count, Millis timeout = kDefaultTimeout);
  // True when the server has closed the connection (read gives end of file).
  bool ClosedByPeer(Millis timeout = kDefaultTimeout);
  int fd() const { return fd_; }

 private:
  bool ReadExact(uint8_t* out, size_t count, Millis timeout);
  int fd_ = -1;
};

// The workbench end of a serial line (for tests, the master side of a pty).
class SerialLink : public Link {
 public:
  explicit SerialLink(int fd) : fd_(fd) {}
  bool Send(const Bytes& bytes) override;  // as given: the caller adds the CRC
  std::optional<Reply> Receive(Millis timeout = kDefaultTimeout) override;
  Bytes ReceiveRaw(size_t count, Millis timeout = kDefaultTimeout);

  // Engine requests get their CRC here.
  std::optional<Reply> RequestSerial(const Bytes& frame, Millis timeout = kDefaultTimeout);

 private:
  bool ReadExact(uint8_t* out, size_t count, Millis timeout);
  int fd_;
};

// Sends the discovery datagram to 127.0.0.1 on `port` (the product's port is
// 11173; tests give their servers one of their own) and returns the first answer.
std::optional<std::string> Discover(uint16_t port, const std::string& datagram = "disc",
                                    Millis timeout = kDefaultTimeout);

// A port of the test's own, of the type SOCK_STREAM or SOCK_DGRAM, for a
// server opened later (test_support/own_port.h says how it stays the test's).
uint16_t FreePort(int type);

}  // namespace wbclient
