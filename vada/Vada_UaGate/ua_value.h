#pragma once
// A value as OPC UA clients see it: empty or one scalar of the built-in types
// the driver publishes.
#include <cstdint>
#include <string>
#include <variant>

namespace velmora::vada::ua {

using UaValue = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                             uint64_t, float, double, std::string>;

// Standard data type node ids (namespace 0).
enum DataTypeId : uint32_t {
  kNoDataType = 0,
  kBoolean = 1,
  kSByte = 2,
  kByte = 3,
  kInt16 = 4,
  kUInt16 = 5,
  kInt32 = 6,
  kUInt32 = 7,
  kInt64 = 8,
  kUInt64 = 9,
  kFloat = 10,
  kDouble = 11,
  kString = 12,
  kDateTime = 13,
};

// The data type of a channel's TypeCode; kNoDataType for a type without one
// (that channel is not published).
DataTypeId DataTypeOf(uint16_t type_code);

// A numeric value converted as a C++ cast would; 0 for an empty value or a text.
template <typename T>
T NumberOf(const UaValue& value) {
  return std::visit(
      [](const auto& v) -> T {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<V>) {
          return static_cast<T>(v);
        } else {
          return T{};
        }
      },
      value);
}

}  // namespace velmora::vada::ua
