/*
 * Speaks a big-endian request and event protocol over TCP to a port on the loopback address.
 * RequestBytes builds a request, Link moves the bytes, ParseFrame splits a received frame into
 * items, and ParseValue decodes the class 4 items among them. Collect ties these together, asking
 * and receiving until its caller's condition holds or time runs out. Both parsers are strict: a
 * length that runs past the input or a byte left over rejects the whole input. Link's state is one
 * descriptor, -1 while closed, so Connect has to succeed before the sending and receiving calls
 * can.
 */
#include "event_client/event_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace evclient {
namespace {

using Clock = std::chrono::steady_clock;

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// High half first, so 0x01020304 goes out as 01 02 03 04; Get32 reads it back in the same order.
void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// Value bytes by type code (0x80 ignored); 0 for STRING and the types without a value.
size_t ValueWidth(uint8_t type) {
  switch (type & 0x7F) {
    case 1: case 10: case 14: return 1;
    case 11: case 15: return 2;
    case 2: case 3: case 4: case 16: return 4;
    case 12: case 13: case 17: return 8;
    default: return 0;
  }
}

}  // namespace

Bytes RequestBytes(const RequestOptions& options) {
  Bytes out{static_cast<uint8_t>(options.bad_tag ? 'X' : 'J'), '8'};
  // The length counts what follows the 4-byte head: version, mask and the 4-byte key make 6, and
  // the optional frame limit adds 4.
  Put16(out, options.max_frame ? 10 : 6);
  out.push_back(options.version);
  out.push_back(options.mask);
  Put32(out, options.key);
  if (options.max_frame) Put32(out, *options.max_frame);
  return out;
}

std::optional<Frame> ParseFrame(const Bytes& bytes) {
  if (bytes.size() < 6 || bytes[0] != 'J' || bytes[1] != '8') return std::nullopt;
  // The length field leaves out its own 4-byte head. A frame with one item of 3 data bytes has 6 +
  // 12 + 3 = 21 bytes and carries 17 here.
  if (Get16(&bytes[2]) + 4u != bytes.size()) return std::nullopt;
  Frame frame;
  frame.size = bytes.size();
  frame.version = bytes[4];
  const size_t count = bytes[5];
  size_t at = 6;
  for (size_t i = 0; i < count; ++i) {
    // The 12 fixed bytes must be there before any is read, since the data size n is itself one of
    // them; the data is checked separately below.
    if (at + 12 > bytes.size()) return std::nullopt;
    Item item;
    item.event_class = bytes[at];
    item.code = bytes[at + 1];
    const size_t n = bytes[at + 2];
    item.client = bytes[at + 3];
    item.date = Get32(&bytes[at + 4]);
    item.time = Get32(&bytes[at + 8]);
    if (at + 12 + n > bytes.size()) return std::nullopt;
    item.data.assign(bytes.begin() + static_cast<long>(at + 12), bytes.begin() + static_cast<long>(at + 12 + n));
    frame.items.push_back(std::move(item));
    at += 12 + n;
  }
  // The item count and the frame length must agree, so bytes behind the last counted item reject
  // the frame.
  if (at != bytes.size()) return std::nullopt;
  return frame;
}

int64_t Value::Signed() const {
  const uint64_t u = Unsigned();
  const size_t bits = value.size() * 8;
  // An empty value or one of more than 8 bytes would make the shift below undefined, and a full 8
  // bytes need no sign extension.
  if (bits == 0 || bits >= 64) return static_cast<int64_t>(u);
  const uint64_t sign = uint64_t{1} << (bits - 1);
  // Flipping the sign bit and subtracting it extends the sign without a branch. For the single
  // byte 0xFF, 255 ^ 128 = 127, and 127 - 128 wraps to -1; 0x05 becomes 133 and then 5 again.
  return static_cast<int64_t>((u ^ sign) - sign);
}

uint64_t Value::Unsigned() const {
  uint64_t u = 0;
  for (uint8_t b : value) u = u << 8 | b;
  return u;
}

std::optional<Value> ParseValue(const Item& item) {
  const Bytes& d = item.data;
  // Six bytes cover id, type and index (5 bytes) plus one more, so the string length at d[5] can
  // be read unchecked.
  if (item.event_class != 4 || d.size() < 6) return std::nullopt;
  Value v;
  v.id = Get16(&d[0]);
  v.type = d[2];
  v.index = Get16(&d[3]);
  size_t at = 5;
  if ((v.type & 0x7F) == 5) {
    const size_t length = d[at++];
    if (at + length > d.size()) return std::nullopt;
    v.long_string = length == 0;  // the caller pairs it with the class-132 item before it
    v.value.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + length));
    at += length;
  } else {
    const size_t width = ValueWidth(v.type);
    // Width 0 marks a type without a known size; the end of its value could not be found, so the
    // item is refused.
    if (width == 0 || at + width > d.size()) return std::nullopt;
    v.value.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + width));
    at += width;
  }
  // A raw offset follows exactly when the index is 0; status bits are the
  // 8 bytes that may follow.
  if (v.index == 0) {
    if (at + 4 > d.size()) return std::nullopt;
    v.raw_offset = Get32(&d[at]);
    at += 4;
  }
  // Only a remainder of exactly 8 counts as status. A 4-byte value with index 0 ends at 5 + 4 + 4
  // = 13, so the item has 13 bytes, or 21 with status; other sizes fail the last check.
  if (d.size() - at == 8) {
    v.status = std::array<uint32_t, 2>{Get32(&d[at]), Get32(&d[at + 4])};
    at += 8;
  }
  if (at != d.size()) return std::nullopt;
  return v;
}

Link::~Link() { Close(); }

bool Link::Connect(uint16_t port, Millis timeout, const char* source) {
  Close();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (source != nullptr && inet_pton(AF_INET, source, &local.sin_addr) != 1) return false;
  const auto deadline = Clock::now() + timeout;
  // The loop tests the deadline at its end, so even a zero timeout gets one attempt. Each attempt
  // takes a new socket, because the state of one whose connect failed is unspecified.
  do {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (source != nullptr && bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return true;
    }
    Close();
    // With no descriptors poll is a plain 20 ms sleep, which keeps the retries from spinning while
    // nothing listens yet.
    poll(nullptr, 0, 20);
  } while (Clock::now() < deadline);
  return false;
}

void Link::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 makes a second Close harmless, which matters as Connect and the destructor
  // both call it, whatever happened before.
  fd_ = -1;
}

bool Link::Send(const Bytes& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process. A short send continues from `sent`.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool Link::ReadExact(uint8_t* out, size_t count, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t got = 0;
  while (fd_ >= 0 && got < count) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides. The
    // deadline covers all `count` bytes, so data trickling in does not extend it.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd_, out + got, count - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return got == count;
}

std::optional<Frame> Link::Receive(Millis timeout) {
  Bytes bytes(4);
  if (!ReadExact(bytes.data(), 4, timeout)) return std::nullopt;
  // The tag is not looked at until ParseFrame, after the announced length has been consumed, so a
  // complete but malformed frame still leaves the stream at the start of the next one.
  const size_t rest = Get16(&bytes[2]);
  bytes.resize(4 + rest);
  if (rest > 0 && !ReadExact(bytes.data() + 4, rest, timeout)) return std::nullopt;
  return ParseFrame(bytes);
}

bool Link::Readable(Millis timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A hangup or error also makes poll return above 0, so true does not promise that data is
  // waiting.
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool Link::ClosedByPeer(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  uint8_t scratch[256];
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
    // Data still queued ahead of the close is read and thrown away, since the end of the stream
    // shows only behind it. A reset counts as closed too.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

std::vector<Item> Collect(Link& link, const RequestOptions& options,
                          const std::function<bool(const std::vector<Item>&)>& done, Millis timeout,
                          bool acknowledge) {
  std::vector<Item> items;
  const auto deadline = Clock::now() + timeout;
  const bool streaming = (options.mask & kMaskStreaming) != 0;
  if (!link.Request(options)) return items;
  // `done` sees the empty list first, so a condition that already holds ends the call after the
  // request alone. On a timeout or a failed receive the items gathered so far are returned, and
  // the caller has to check them.
  while (!done(items)) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::optional<Frame> frame = link.Receive(left);
    if (!frame) break;
    for (Item& item : frame->items) items.push_back(std::move(item));
    // Outside streaming the repeated request serves as the acknowledgement. It goes out before
    // `done` is asked again, so the last frame is acknowledged as well.
    if (acknowledge && !streaming && !link.Request(options)) break;
  }
  return items;
}

const Item* FindItem(const std::vector<Item>& items, uint8_t event_class, uint8_t code, size_t from) {
  for (size_t i = from; i < items.size(); ++i) {
    // The pointer refers into the caller's vector and lasts only until that vector changes. To
    // find the next match, pass the index behind this one as `from`.
    if (items[i].event_class == event_class && items[i].code == code) return &items[i];
  }
  return nullptr;
}

bool HasText(const std::vector<Item>& items, uint8_t event_class, uint8_t code, const std::string& text) {
  for (const Item& item : items) {
    if (item.event_class == event_class && item.code == code && item.Text() == text) return true;
  }
  return false;
}

}  // namespace evclient
