#pragma once
// Extended requests (frame kind 1): the connection check, the information
// query, queued instruction words, variable subscriptions, the memory read
// and the description of a variable by its path.
// Every count, index, offset and length is bounded by the bytes received and
// by the table it addresses; a request whose answer would not fit the reply
// area fails whole before anything is done.
#include <cstdint>

namespace velmora {

struct Vmdb;

enum ExtendedRequestType : uint8_t {
  kExtendedCheck = 1,
  kExtendedInfoQuery = 2,
  kExtendedQueueWords = 3,
  kExtendedSubscribe = 4,
  kExtendedUnsubscribe = 5,
  kExtendedSubscribeRaw = 6,
  kExtendedUnsubscribeRaw = 7,
  kExtendedMemoryRead = 8,
  kExtendedDescribePath = 9,
};

// Memory-read answer codes (the reply status itself is 0).
enum : uint8_t {
  kReadNoApplication = 69,
  kReadStaleStamp = 70,
  kReadBadRange = 6,
};

constexpr uint32_t kMaxMemoryRead = 1000;
// What the reply area of a slot holds behind the data-reply header.
constexpr uint32_t kExtendedReplyCapacity = 1031;

// Executes the request of `size` bytes (id, type, length and data) against
// the VMDB (null: no application loaded), writes the reply (at most
// kExtendedReplyCapacity bytes) and returns its size (data length + 4). A
// request shorter than its type needs is answered as a failure.
uint32_t ExecuteExtendedRequestSized(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply,
                                     uint32_t check_value);

}  // namespace velmora
