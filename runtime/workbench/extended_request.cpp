#include "workbench/extended_request.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr uint32_t kRequestHeader = 4;
constexpr uint32_t kReadRequestSize = 11;
constexpr uint32_t kReadAnswerHeader = 8;
constexpr uint8_t kAreaCodeSection = 254;
constexpr uint8_t kAreaWholeVmdb = 255;
constexpr uint8_t kStatusFailure = 255;

uint32_t U32Be(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

uint32_t Finish(const uint8_t* request, uint8_t* reply, uint8_t status, uint32_t data_length) {
  reply[0] = request[0];
  reply[1] = status;
  reply[2] = static_cast<uint8_t>(data_length >> 8);
  reply[3] = static_cast<uint8_t>(data_length);
  return data_length + kRequestHeader;
}

uint32_t ConnectionCheck(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, uint32_t port) {
  const uint32_t length = static_cast<uint32_t>(request[2] << 8 | request[3]);
  const bool has_key = length >= 4 && size >= kRequestHeader + 4;
  const uint32_t key = has_key ? U32Be(request + kRequestHeader) : 0;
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
  const CodeImage image{VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)};
  if (image.data == nullptr) return nullptr;
  const uint8_t* directory = CodeInitialValueDirectory(image);
  if (directory == nullptr) return nullptr;
  const uint32_t offset = LoadU32(directory + kInitDirStringSizes);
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
  const uint32_t offset = U32Be(read + 1);
  const uint32_t length = static_cast<uint32_t>(read[5] << 8 | read[6]);
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr || U32Be(read + 7) != status->code_stamp) return fail(kReadStaleStamp);
  if ((area >= kVmdbTableCount && area < kAreaCodeSection) || length > kMaxMemoryRead) return fail(kReadBadRange);
  uint64_t extent = 0;
  const uint8_t* base = Area(vmdb, area, &extent);
  if (base == nullptr || static_cast<uint64_t>(offset) + length > extent) return fail(kReadBadRange);
  data[0] = 0;
  std::memcpy(data + 1, read, 7);
  std::memcpy(data + kReadAnswerHeader, base + offset, length);
  return Finish(request, reply, 0, kReadAnswerHeader + length);
}

}  // namespace

uint32_t ExecuteExtendedRequestSized(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply,
                                     uint32_t check_value) {
  if (size < kRequestHeader) return Finish(request, reply, kStatusFailure, 0);
  switch (request[1]) {
    case kExtendedCheck: return ConnectionCheck(vmdb, request, size, reply, check_value);
    case kExtendedMemoryRead: return MemoryRead(vmdb, request, size, reply);
    default: return Finish(request, reply, kStatusFailure, 0);
  }
}

}  // namespace velmora
