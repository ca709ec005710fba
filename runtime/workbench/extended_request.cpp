/*
 * Executes one extended request against the application's data block and builds its answer in the
 * caller's reply buffer. ExecuteExtendedRequestSized checks that the four-byte header arrived and
 * dispatches on the type in byte 1; a handler then writes its data behind the reply header, and
 * Finish fills in the header and returns the total length. Multi-byte fields of requests and
 * answers are big-endian. Handlers measure their input by the bytes received, since the request's
 * own length field may claim more.
 */
#include "workbench/extended_request.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "events/variable_events.h"
#include "vm/symbol_path.h"
#include "workbench/info_query.h"

namespace velmora {
namespace {

// Request and reply headers are both four bytes; in a request, byte 1 is the type and bytes 2 and
// 3 are the data length.
constexpr uint32_t kRequestHeader = 4;
// Area (1 byte), offset (4), length (2) and code stamp (4).
constexpr uint32_t kReadRequestSize = 11;
// The result code and the seven echoed bytes of area, offset and length, ahead of the memory
// itself.
constexpr uint32_t kReadAnswerHeader = 8;
constexpr uint8_t kAreaCodeSection = 254;
constexpr uint8_t kAreaWholeVmdb = 255;
constexpr uint8_t kStatusFailure = 255;
constexpr uint16_t kEndOfProgram = 68;

// Writes the reply header and returns the whole reply's size. Byte 0 is echoed from the request,
// and the status takes the place of the type. Six data bytes, for instance, give a length field of
// 00 06 and a return value of 10.
uint32_t Finish(const uint8_t* request, uint8_t* reply, uint8_t status, uint32_t data_length) {
  reply[0] = request[0];
  reply[1] = status;
  reply[2] = static_cast<uint8_t>(data_length >> 8);
  reply[3] = static_cast<uint8_t>(data_length);
  return data_length + kRequestHeader;
}

// Answers with the low 16 bits of `port` and four zero bytes, unless the application's
// extension_word1 is set and differs from the word in the request. With no application loaded
// there is nothing to compare and the check succeeds.
uint32_t ConnectionCheck(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, uint32_t port) {
  const uint32_t length = LoadBe16(request + 2);
  // Both the length field and the bytes received must cover the word before it is read.
  const bool has_key = length >= 4 && size >= kRequestHeader + 4;
  const uint32_t key = has_key ? LoadBe32(request + kRequestHeader) : 0;
  if (vmdb != nullptr) {
    const VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
    const uint32_t app_key = info != nullptr ? info->extension_word1 : 0;
    if (app_key != 0 && app_key != key) return Finish(request, reply, kStatusFailure, 0);
  }
  uint8_t* data = reply + kRequestHeader;
  data[0] = static_cast<uint8_t>(port >> 8);
  data[1] = static_cast<uint8_t>(port);
  std::memset(data + 2, 0, 4);
  return Finish(request, reply, 0, 6);
}

// AnswerInfoQuery writes its data directly behind the reply header, so only the header remains to
// be filled in; a length of 0 is its failure result.
uint32_t InfoQuery(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply) {
  const uint32_t length = AnswerInfoQuery(vmdb, request + kRequestHeader, size - kRequestHeader,
                                          reply + kRequestHeader);
  return length == 0 ? Finish(request, reply, kStatusFailure, 0) : Finish(request, reply, 0, length);
}

// The words go behind those already queued, with the end-of-program word
// behind them, which the next request overwrites with its own first word.
uint32_t QueueWords(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply) {
  // Without an application the words are dropped and the request still reports success.
  if (vmdb == nullptr) return Finish(request, reply, 0, 0);
  const uint32_t length = LoadBe16(request + 2);
  VmdbStatus* status = GetVmdbStatus(vmdb);
  uint8_t* area = VmdbTableData(vmdb, kTableSystemProgram);
  // The smaller of the table's two sizes is the limit, so neither is overrun.
  const uint64_t capacity = std::min<uint64_t>(vmdb->tables[kTableSystemProgram].capacity,
                                               VmdbTableBytes(vmdb, kTableSystemProgram));
  if (status == nullptr || area == nullptr || length % 2 != 0 || length > size - kRequestHeader) {
    return Finish(request, reply, kStatusFailure, 0);
  }
  const uint32_t queued = status->system_program_queued;
  // The 2 reserves room for the end-of-program word. With a capacity of 100 and 90 bytes queued, 8
  // more bytes just fit and 10 are refused. The sum is taken in 64 bits so that it cannot wrap.
  if (uint64_t{length} + queued + 2 > capacity) return Finish(request, reply, kStatusFailure, 0);
  const uint8_t* words = request + kRequestHeader;
  for (uint32_t i = 0; i < length; i += 2) StoreU16(area + queued + i, LoadBe16(words + i));
  StoreU16(area + queued + length, kEndOfProgram);
  // The count leaves out the end word. With 10 bytes queued and 4 arriving, words go to 10 and 12,
  // the end word to 14, and the count becomes 14, where the next request starts writing.
  status->system_program_queued = static_cast<uint16_t>(queued + length);
  return Finish(request, reply, 0, 0);
}

// Item lists of types 4 to 7: a count byte, then items of a fixed head
// (type 6 and 7 carry a raw-area offset) and, for 4 and 6, two hystereses of
// the item's width.
struct ItemShape {
  uint32_t head;        // bytes before the hystereses
  uint32_t echoed;      // bytes repeated in the answer
  bool hystereses;
};

// The head is the variable's type (1 byte), index (2), raw offset (4, raw types only), client (2)
// and, when subscribing, the hysteresis width (1). The echoed part stops before the client, so an
// answer item identifies the variable alone.
ItemShape ShapeOf(uint8_t type) {
  switch (type) {
    case kExtendedSubscribe: return {6, 3, true};
    case kExtendedUnsubscribe: return {5, 3, false};
    case kExtendedSubscribeRaw: return {10, 7, true};
    default: return {9, 7, false};
  }
}

// One decoded list item. Its pointers lead into the request, so it is usable only while the
// request's bytes stay in place.
struct VariableItem {
  const uint8_t* bytes;
  uint8_t type;
  uint16_t index;
  uint32_t raw_offset;
  uint16_t client;
  uint8_t width;
  const uint8_t* upper;  // big-endian, `width` bytes
  const uint8_t* lower;
};

// The items of the list, each wholly inside the bytes received; false when
// the count claims more than arrived.
bool ReadVariableItems(const uint8_t* list, uint32_t size, uint8_t type, VariableItem* items, uint32_t* count) {
  if (size == 0) return false;
  const ItemShape shape = ShapeOf(type);
  const bool raw = type == kExtendedSubscribeRaw || type == kExtendedUnsubscribeRaw;
  *count = list[0];
  uint32_t at = 1;
  for (uint32_t i = 0; i < *count; ++i) {
    // `at` never exceeds `size`, because each advance is checked first, so this subtraction cannot
    // wrap.
    if (size - at < shape.head) return false;
    const uint8_t* p = list + at;
    VariableItem& item = items[i];
    item = {p, p[0], LoadBe16(p + 1), raw ? LoadBe32(p + 3) : 0, LoadBe16(p + (raw ? 7 : 3)), 0, nullptr, nullptr};
    at += shape.head;
    if (!shape.hystereses) continue;
    item.width = p[shape.head - 1];
    // The width is used here as received, even one that ValidWidth rejects later, so the items
    // behind it are still found. A type 4 item of width 4 takes 6 + 8 = 14 bytes, with `upper` at
    // 6 and `lower` at 10.
    if (size - at < 2u * item.width) return false;
    item.upper = p + shape.head;
    item.lower = item.upper + item.width;
    at += 2u * item.width;
  }
  return true;
}

bool ValidWidth(uint8_t width) { return width == 0 || width == 1 || width == 2 || width == 4 || width == 8; }

// A hysteresis in the processor's order, zero-filled to the largest value, so
// that the subscription reads no more than the item carried.
void NativeHysteresis(const uint8_t* big_endian, uint8_t width, uint8_t (&out)[8]) {
  std::memset(out, 0, sizeof out);
  for (uint32_t i = 0; i < width; ++i) out[i] = big_endian[width - 1 - i];
}

uint32_t Subscriptions(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply) {
  const uint8_t type = request[1];
  const bool subscribe = type == kExtendedSubscribe || type == kExtendedSubscribeRaw;
  // With no application there is nothing to unsubscribe from, so that succeeds, while a
  // subscription fails.
  if (vmdb == nullptr) return Finish(request, reply, subscribe ? kStatusFailure : 0, 0);
  // The count is a single byte, so at most 255 items are filled in.
  VariableItem items[256];
  uint32_t count = 0;
  // The whole list is decoded before the first item is acted on, so a truncated list changes no
  // subscription.
  if (!ReadVariableItems(request + kRequestHeader, size - kRequestHeader, type, items, &count)) {
    return Finish(request, reply, kStatusFailure, 0);
  }
  if (!subscribe) {
    for (uint32_t i = 0; i < count; ++i) {
      UnsubscribeVariable(vmdb, items[i].client, items[i].type, items[i].index, items[i].raw_offset);
    }
    return Finish(request, reply, 0, 0);
  }
  const ItemShape shape = ShapeOf(type);
  // One count byte, then the echoed part and a result byte for each item: ten type 4 items need 1
  // + 10 * 4 = 41 bytes. The size is checked before subscribing, so a request whose answer would
  // not fit leaves no subscriptions behind.
  const uint32_t length = 1 + count * (shape.echoed + 1);
  if (kRequestHeader + length > kExtendedReplyCapacity) return Finish(request, reply, kStatusFailure, 0);
  uint8_t* data = reply + kRequestHeader;
  data[0] = static_cast<uint8_t>(count);
  uint8_t* answer = data + 1;
  for (uint32_t i = 0; i < count; ++i) {
    const VariableItem& item = items[i];
    // Stays 0 for an invalid width, so that item is reported as failed and the remaining ones are
    // still tried.
    int entry = 0;
    if (ValidWidth(item.width)) {
      uint8_t upper[8], lower[8];
      NativeHysteresis(item.upper, item.width, upper);
      NativeHysteresis(item.lower, item.width, lower);
      const bool none = item.width == 0;
      entry = SubscribeVariable(vmdb, item.client, item.type, item.index, 0, none ? nullptr : upper,
                                none ? nullptr : lower, item.raw_offset);
    }
    std::memcpy(answer, item.bytes, shape.echoed);
    // The result byte is 1 for a failed item and 0 for a subscribed one.
    answer[shape.echoed] = entry == 0 ? 1 : 0;
    answer += shape.echoed + 1;
  }
  return Finish(request, reply, 0, length);
}

// The bytes of one area: a table, the code section of string sizes, or the
// whole block. Null when the area is not there.
const uint8_t* Area(Vmdb* vmdb, uint8_t area, uint64_t* extent) {
  if (area < kVmdbTableCount) {
    *extent = VmdbTableBytes(vmdb, area);
    return VmdbTableData(vmdb, area);
  }
  if (area == kAreaWholeVmdb) {
    *extent = VmdbSize(vmdb);
    return reinterpret_cast<const uint8_t*>(vmdb);
  }
  // Values from kVmdbTableCount to 253 would also end up here; MemoryRead refuses them before
  // calling.
  const CodeImage image{VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)};
  if (image.data == nullptr) return nullptr;
  const uint8_t* directory = CodeInitialValueDirectory(image);
  if (directory == nullptr) return nullptr;
  const uint32_t offset = LoadU32(directory + kInitDirStringSizes);
  // An offset at or past the image's end is refused, which also keeps the extent below from
  // wrapping.
  if (offset == 0 || offset >= image.size) return nullptr;
  *extent = image.size - offset;
  return image.data + offset;
}

// Errors are answered as a one-byte code with status 0. A range that reaches
// past its area is refused like a length above the limit.
uint32_t MemoryRead(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply) {
  uint8_t* data = reply + kRequestHeader;
  const uint8_t* read = request + kRequestHeader;
  auto fail = [&](uint8_t code) {
    data[0] = code;
    return Finish(request, reply, 0, 1);
  };
  if (vmdb == nullptr) return fail(kReadNoApplication);
  if (size < kRequestHeader + kReadRequestSize) return fail(kReadBadRange);
  const uint8_t area = read[0];
  const uint32_t offset = LoadBe32(read + 1);
  const uint32_t length = LoadBe16(read + 5);
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  // The caller must quote the current code stamp, which DescribePath supplies with its answer; a
  // read based on another stamp is refused before its range is examined.
  if (status == nullptr || LoadBe32(read + 7) != status->code_stamp) return fail(kReadStaleStamp);
  if ((area >= kVmdbTableCount && area < kAreaCodeSection) || length > kMaxMemoryRead) return fail(kReadBadRange);
  uint64_t extent = 0;
  const uint8_t* base = Area(vmdb, area, &extent);
  // The sum needs 64 bits: offset 0xFFFFFFF0 plus length 32 would wrap to 16 in 32 bits and pass.
  // A range that ends exactly at the extent is allowed.
  if (base == nullptr || static_cast<uint64_t>(offset) + length > extent) return fail(kReadBadRange);
  data[0] = 0;
  // Area, offset and length are echoed in the request's byte order, so the answer itself tells
  // which range it holds.
  std::memcpy(data + 1, read, 7);
  std::memcpy(data + kReadAnswerHeader, base + offset, length);
  return Finish(request, reply, 0, kReadAnswerHeader + length);
}

// The path is read only up to its NUL, which must lie within the bytes
// received: a path that runs on into the rest of the buffer names nothing.
uint32_t DescribePath(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply) {
  const VmdbStatus* status = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  const auto* path = reinterpret_cast<const char*>(request + kRequestHeader);
  const auto* end = static_cast<const char*>(std::memchr(path, 0, size - kRequestHeader));
  uint8_t* data = reply + kRequestHeader;
  if (status == nullptr || end == nullptr ||
      DescribeSymbolPath(vmdb, std::string_view(path, static_cast<size_t>(end - path)), data) == 0) {
    return Finish(request, reply, kStatusFailure, 0);
  }
  // The stamp follows the description, big-endian, in the form a later memory read must send back.
  StoreBe32(data + kPathDescriptionSize, status->code_stamp);
  return Finish(request, reply, 0, kPathDescriptionSize + 4);
}

}  // namespace

uint32_t ExecuteExtendedRequestSized(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply,
                                     uint32_t check_value) {
  // Every handler subtracts the header size from `size` without a check of its own, so shorter
  // requests have to stop here.
  if (size < kRequestHeader) return Finish(request, reply, kStatusFailure, 0);
  switch (request[1]) {
    case kExtendedCheck: return ConnectionCheck(vmdb, request, size, reply, check_value);
    case kExtendedInfoQuery: return InfoQuery(vmdb, request, size, reply);
    case kExtendedQueueWords: return QueueWords(vmdb, request, size, reply);
    case kExtendedSubscribe:
    case kExtendedUnsubscribe:
    case kExtendedSubscribeRaw:
    case kExtendedUnsubscribeRaw: return Subscriptions(vmdb, request, size, reply);
    case kExtendedMemoryRead: return MemoryRead(vmdb, request, size, reply);
    case kExtendedDescribePath: return DescribePath(vmdb, request, size, reply);
    default: return Finish(request, reply, kStatusFailure, 0);
  }
}

}  // namespace velmora
