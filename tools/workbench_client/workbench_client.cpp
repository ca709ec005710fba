/*
 * Carries workbench requests over a TCP or serial descriptor and waits for each answer under a
 * deadline. The Link methods build on the virtual Send and Receive: Request pairs the two, Status,
 * File and Extended decode the reply, and Download, WriteFile and ReadFile run whole sequences in
 * which each step waits for the previous reply. Both link classes share the descriptor helpers at
 * the top, which turn a time-out into one fixed end time, so that a reply arriving in bits cannot
 * stretch the wait. Failures come back as false, nullopt or an empty vector.
 */
#include "workbench_client/workbench_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "test_support/own_port.h"

namespace wbclient {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  // Never negative, since poll takes a negative time-out as "wait for ever". Less than a
  // millisecond left rounds down to 0, which makes poll just look once.
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, RemainingMs(deadline));
    // Also true for a hang-up or an error on the descriptor; the read that follows tells these
    // apart from data.
    if (r > 0) return true;
    if (r == 0) return false;
    // A signal only restarts the wait, and the time left is worked out again from the deadline, so
    // interruptions do not lengthen it.
    if (errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // send works on sockets only. A serial line or pty answers ENOTSOCK, and the same remaining
    // bytes go out through write.
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = write(fd, bytes.data() + sent, bytes.size() - sent);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly count bytes from a descriptor before the deadline.
bool ReadExactFd(int fd, uint8_t* out, size_t count, Clock::time_point deadline) {
  size_t got = 0;
  while (got < count) {
    if (!WaitReadable(fd, deadline)) return false;
    const ssize_t n = read(fd, out + got, count - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 is end of file: the peer closed before count bytes came. Bytes read so far stay in out, so
    // callers must not use it after false.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<Reply> Link::Request(const Bytes& frame, Millis timeout) {
  if (!Send(frame)) return std::nullopt;
  return Receive(timeout);
}

std::optional<uint16_t> Link::Status(const Bytes& frame) {
  const auto reply = Request(frame);
  // Byte 4 is the kind, behind "J8" and the two length bytes, so the frame must be at least 5
  // bytes long. A status reply has to repeat the request's kind. A CRC at the end, as SerialFrame
  // adds, does not move it.
  if (!reply || reply->kind != frame[4]) return std::nullopt;
  return StatusOf(*reply);
}

std::optional<FileReply> Link::File(const Bytes& frame) {
  const auto reply = Request(frame);
  return reply ? FileReplyOf(*reply) : std::nullopt;
}

std::optional<ExtendedReply> Link::Extended(const Bytes& frame) {
  const auto reply = Request(frame);
  return reply ? ExtendedReplyOf(*reply) : std::nullopt;
}

std::optional<uint16_t> Link::Download(uint8_t block_type, const std::string& name, const Bytes& image,
                                       size_t piece) {
  // Begin (2), data (3) and end (4) all carry the same block type and name; begin and end have no
  // data. An image of 2500 bytes with pieces of 1000 sends 1000, 1000 and 500, five requests in
  // all. An empty image sends begin and end only. piece must be above 0, since the loop advances
  // by it.
  auto status = Status(DownloadFrame(2, block_type, name, {}));
  if (!status || *status != 0) return status;
  for (size_t at = 0; at < image.size(); at += piece) {
    const size_t n = std::min(piece, image.size() - at);
    status = Status(DownloadFrame(3, block_type, name, Bytes(image.begin() + at, image.begin() + at + n)));
    if (!status || *status != 0) return status;
  }
  return Status(DownloadFrame(4, block_type, name, {}));
}

std::optional<uint32_t> Link::WriteFile(const std::string& name, const Bytes& content, size_t block) {
  // The full size is announced on opening, before any block. Content of 1000 bytes with blocks of
  // 800 then goes as 800 and 200. block must be above 0 and fit the 16-bit count of
  // FileWriteFrame.
  auto reply = File(FileOpenWriteFrame(name, static_cast<uint32_t>(content.size())));
  if (!reply || reply->status != 0) return std::nullopt;
  for (size_t at = 0; at < content.size(); at += block) {
    const size_t n = std::min(block, content.size() - at);
    reply = File(FileWriteFrame(Bytes(content.begin() + at, content.begin() + at + n)));
    if (!reply || reply->status != 0) return std::nullopt;
  }
  // Command 3 ends the transfer, and its reply carries the server's checksum in 4 bytes. It is
  // handed back without being compared; TransferCrc over the content gives the caller a value to
  // hold against it.
  reply = File(FileFrame(3, {}));
  if (!reply || reply->status != 0 || reply->data.size() != 4) return std::nullopt;
  return GetU32(reply->data.data());
}

std::optional<Link::ReadResult> Link::ReadFile(const std::string& name) {
  auto reply = File(FileNameFrame(4, name));
  if (!reply || reply->status != 0 || reply->data.size() != 4) return std::nullopt;
  ReadResult result;
  result.size = GetU32(reply->data.data());
  // Command 5 is repeated until a reply announces 0 bytes; that empty block, not the size from the
  // open reply, ends the loop. The caller can compare size with the content received.
  for (;;) {
    reply = File(FileFrame(5, {}));
    if (!reply || reply->status != 0 || reply->data.size() < 2) return std::nullopt;
    const uint16_t count = GetU16(reply->data.data());
    if (reply->data.size() != 2u + count) return std::nullopt;
    if (count == 0) break;
    result.content.insert(result.content.end(), reply->data.begin() + 2, reply->data.end());
  }
  reply = File(FileFrame(3, {}));
  if (!reply || reply->status != 0 || reply->data.size() != 4) return std::nullopt;
  result.checksum = GetU32(reply->data.data());
  return result;
}

TcpLink::~TcpLink() { Close(); }

bool TcpLink::Connect(uint16_t port, Millis timeout, const char* source) {
  Close();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Checked before the socket exists, so a malformed address leaves nothing to close. The local
  // port stays 0, which lets the system choose one.
  if (source != nullptr && inet_pton(AF_INET, source, &local.sin_addr) != 1) return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (source != nullptr && bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    Close();
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  // Small request frames go out at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Split into seconds and microseconds: 1500 ms gives 1 and 500000. Set before connect because on
  // Linux it bounds connecting too; it stays in force for later sends, where a time-out makes
  // WriteAll return false.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Close();
    return false;
  }
  return true;
}

void TcpLink::Close() {
  if (fd_ >= 0) close(fd_);
  // The -1 lets Close run again from Connect or the destructor without closing a descriptor number
  // that has since been reused.
  fd_ = -1;
}

bool TcpLink::Send(const Bytes& bytes) { return fd_ >= 0 && WriteAll(fd_, bytes); }

bool TcpLink::ReadExact(uint8_t* out, size_t count, Millis timeout) {
  return ReadExactFd(fd_, out, count, Clock::now() + timeout);
}

std::optional<Reply> TcpLink::Receive(Millis timeout) {
  // One deadline for header and body together. On a closed link poll ignores the descriptor -1, so
  // the wait runs out and nothing is returned.
  const auto deadline = Clock::now() + timeout;
  uint8_t header[4];
  if (!ReadExactFd(fd_, header, 4, deadline) || header[0] != 'J' || header[1] != '8') return std::nullopt;
  const uint16_t n = GetU16(header + 2);
  // The length includes the kind, so 0 would leave no rest[0] to read.
  if (n == 0) return std::nullopt;
  Bytes rest(n);
  if (!ReadExactFd(fd_, rest.data(), n, deadline)) return std::nullopt;
  Reply reply;
  reply.kind = rest[0];
  reply.body.assign(rest.begin() + 1, rest.end());
  return reply;
}

Bytes TcpLink::ReceiveRaw(size_t count, Millis timeout) {
  Bytes out(count);
  // All or nothing: if fewer than count bytes arrive in time the result is empty, although those
  // bytes have been taken from the stream.
  if (!ReadExact(out.data(), count, timeout)) out.clear();
  return out;
}

bool TcpLink::ClosedByPeer(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  uint8_t byte;
  // Unread bytes are thrown away one by one until the end of the stream shows, so call this only
  // when no further reply is wanted. A reset counts as closed too.
  while (WaitReadable(fd_, deadline)) {
    const ssize_t n = recv(fd_, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
  return false;
}

bool SerialLink::Send(const Bytes& bytes) { return WriteAll(fd_, bytes); }

bool SerialLink::ReadExact(uint8_t* out, size_t count, Millis timeout) {
  return ReadExactFd(fd_, out, count, Clock::now() + timeout);
}

std::optional<Reply> SerialLink::Receive(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes frame(4);
  if (!ReadExactFd(fd_, frame.data(), 4, deadline) || frame[0] != 'J' || frame[1] != '8') return std::nullopt;
  const uint16_t n = GetU16(frame.data() + 2);
  if (n == 0) return std::nullopt;
  // Room for header, kind with body, and CRC. With n = 3 the frame has 9 bytes: kind at 4, body at
  // 5 and 6, CRC at 7 and 8.
  frame.resize(4u + n + 2u);
  if (!ReadExactFd(fd_, frame.data() + 4, n + 2u, deadline)) return std::nullopt;
  const uint16_t crc = Crc16(frame.data(), 4u + n);
  if (GetU16(frame.data() + 4 + n) != crc) return std::nullopt;
  Reply reply;
  reply.kind = frame[4];
  reply.body.assign(frame.begin() + 5, frame.begin() + 4 + n);
  return reply;
}

Bytes SerialLink::ReceiveRaw(size_t count, Millis timeout) {
  Bytes out(count);
  if (!ReadExact(out.data(), count, timeout)) out.clear();
  return out;
}

std::optional<Reply> SerialLink::RequestSerial(const Bytes& frame, Millis timeout) {
  // Status, File and Extended add no CRC; on a serial link their callers pass a frame that already
  // went through SerialFrame.
  return Request(SerialFrame(frame), timeout);
}

std::optional<std::string> Discover(uint16_t port, const std::string& datagram, Millis timeout) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> answer;
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(datagram.size()) &&
      WaitReadable(fd, Clock::now() + timeout)) {
    char buffer[256];
    // Takes one datagram, cut to 256 bytes if longer. An empty datagram still counts as an answer
    // and gives an empty string, not nullopt.
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n >= 0) answer = std::string(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

uint16_t FreePort(int type) { return velmora::testing_support::OwnPort(type); }

}  // namespace wbclient
