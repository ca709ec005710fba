#pragma once
// An event client as the tests, the benchmarks and the command-line tool see
// it: requests, frames, items and value data of the event port, and a blocking
// TCP connection to a server that runs elsewhere (another thread or process).
// Written from the wire's own tables and apart from the server's code on
// purpose (it links nothing of runtime/ or engine/), so that a misreading of
// the wire in one shows in the other.
//
// Wire: every number big-endian, every request and frame begins with "J8".
//   request: "J8", u16 length of the rest (6, or 10 with a maximum frame
//            size), version 18, class mask, u32 key [, u32 maximum frame size]
//   frame:   "J8", u16 length of the rest, version 18, item count, items
//   item:    class, code, data length n, client id, u32 date, u32 time, n bytes
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace evclient {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

constexpr uint8_t kVersion = 18;

// Class mask bits of a request.
enum : uint8_t {
  kMaskSystem = 0x01,
  kMaskClass2 = 0x02,
  kMaskValues = 0x04,
  kMaskTraces = 0x08,
  kMaskStreaming = 0x20,
  kMaskStatusBits = 0x40,
  kMaskNoPublic = 0x80,
  kMaskAll = 0x0F,
};

struct RequestOptions {
  uint8_t mask = kMaskAll;
  uint32_t key = 0;
  std::optional<uint32_t> max_frame;  // sent as the 10-byte form when given
  uint8_t version = kVersion;
  bool bad_tag = false;               // "X8" instead of "J8"

  RequestOptions& Mask(uint8_t m) { return mask = m, *this; }
  RequestOptions& Key(uint32_t k) { return key = k, *this; }
  RequestOptions& MaxFrame(uint32_t n) { return max_frame = n, *this; }
  RequestOptions& Version(uint8_t v) { return version = v, *this; }
  RequestOptions& BadTag() { return bad_tag = true, *this; }
};
Bytes RequestBytes(const RequestOptions& options);

struct Item {
  uint8_t event_class = 0;
  uint8_t code = 0;
  uint8_t client = 0;
  uint32_t date = 0;
  uint32_t time = 0;
  Bytes data;
  std::string Text() const { return std::string(data.begin(), data.end()); }
};

struct Frame {
  size_t size = 0;  // bytes on the wire, header included
  uint8_t version = 0;
  std::vector<Item> items;
};
// One whole frame; nothing when the bytes are not exactly one well-formed frame.
std::optional<Frame> ParseFrame(const Bytes& bytes);

// Value data of a class-4 item.
struct Value {
  uint16_t id = 0;
  uint8_t type = 0;  // as declared, 0x80 included
  uint16_t index = 0;
  Bytes value;       // big-endian bytes; a STRING's characters without its length byte
  bool long_string = false;  // the characters travelled in a class-132 item
  std::optional<uint32_t> raw_offset;
  std::optional<std::array<uint32_t, 2>> status;

  int64_t Signed() const;     // the value as a signed integer of its width
  uint64_t Unsigned() const;  // the value as an unsigned integer of its width
  std::string Text() const { return std::string(value.begin(), value.end()); }
};
std::optional<Value> ParseValue(const Item& item);

// A connection to an event server on 127.0.0.1, from a loopback address of
// the caller's choice when it gives one (all of 127.0.0.0/8 is local), so
// that one test can be several peers.
class Link {
 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool Connect(uint16_t port, Millis timeout = Millis(3000), const char* source = nullptr);
  void Close();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const Bytes& bytes);
  bool Request(const RequestOptions& options) { return Send(RequestBytes(options)); }
  // The next frame, or nothing when none arrives in time, the stream is not
  // well formed, or the server closed the connection.
  std::optional<Frame> Receive(Millis timeout = Millis(3000));
  // True when bytes (or the end of the stream) wait to be read within the time-out.
  bool Readable(Millis timeout);
  // True when the server closes the connection within the time-out.
  bool ClosedByPeer(Millis timeout = Millis(3000));

 private:
  bool ReadExact(uint8_t* out, size_t count, Millis timeout);
  int fd_ = -1;
};

// Requests with `options`, then receives frame after frame, acknowledging
// each (unless `acknowledge` is false or the mask asks for streaming), until
// `done` holds for the items received so far or the time-out passes. Returns
// every item received.
std::vector<Item> Collect(Link& link, const RequestOptions& options,
                          const std::function<bool(const std::vector<Item>&)>& done,
                          Millis timeout = Millis(5000), bool acknowledge = true);

// Helpers for the items of a collection.
const Item* FindItem(const std::vector<Item>& items, uint8_t event_class, uint8_t code, size_t from = 0);
bool HasText(const std::vector<Item>& items, uint8_t event_class, uint8_t code, const std::string& text);

}  // namespace evclient
