// The Modbus master blocks' reply judge on arbitrary replies (MBAP body or
// RTU frame with its CRC), element types, array sizes and read quantities.
// The array is a buffer of exactly its elements, so a store past it is
// caught; the verdict must be one the blocks can report.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "blocks/modbus_master_frames.h"
#include "foundation/type_code.h"
#include "foundation/string_bytes.h"

namespace {

constexpr uint16_t kTypes[] = {velmora::kTypeBool, velmora::kTypeInt,  velmora::kTypeUint, velmora::kTypeSint,
                               velmora::kTypeUsint, velmora::kTypeDint, velmora::kTypeString};

uint32_t WidthOf(uint16_t type) {
  return type == velmora::kTypeInt || type == velmora::kTypeUint ? 2 : type == velmora::kTypeDint ? 4 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint16_t type = in.PickValueInArray(kTypes);
  const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 2100);
  const auto read_quantity = in.ConsumeIntegral<uint16_t>();
  const bool rtu = in.ConsumeBool();
  const bool fix_crc = in.ConsumeBool();
  std::vector<uint8_t> reply = in.ConsumeRemainingBytes<uint8_t>();
  if (reply.size() > velmora::kMasterFrameSize) reply.resize(velmora::kMasterFrameSize);
  // Most RTU replies would fail their CRC: give half of them a right one.
  if (rtu && fix_crc && reply.size() >= 4) {
    const uint16_t crc = velmora::BytesCrc16(reply.data(), static_cast<uint16_t>(reply.size() - 2));
    reply[reply.size() - 2] = static_cast<uint8_t>(crc);
    reply[reply.size() - 1] = static_cast<uint8_t>(crc >> 8);
  }
  const uint32_t width = WidthOf(type);
  std::vector<uint8_t> elements(static_cast<size_t>(count) * width);
  velmora::MasterArray array{type, velmora::ArrayArg{count != 0 ? elements.data() : nullptr, count, width}};
  // A copy that owns exactly the reply's bytes, so a read past it is caught too.
  std::vector<uint8_t> exact(reply);
  const uint8_t error = velmora::JudgeMasterReply(exact.empty() ? nullptr : exact.data(),
                                                  static_cast<uint16_t>(exact.size()), rtu, read_quantity, array);
  const bool reportable = error <= 127 || error == velmora::kMasterBadCrc ||
                          error == velmora::kMasterBadByteCount || error == velmora::kMasterWrongArrayType;
  if (!reportable) std::abort();
  // An exception reply is never taken for success.
  const bool exception = exact.size() >= (rtu ? 4u : 2u) && (exact[1] & 0x80) != 0;
  if (exception && error == velmora::kMasterOk) std::abort();
  return 0;
}
