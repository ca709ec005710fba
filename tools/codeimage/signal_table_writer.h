#pragma once
// Test support: one signal of the signal-table section (extension word 16),
// for CodeImageBuilder::AddSignalTable. Like the builder it shares no code
// with the engine's reader.
//
// Signal (little-endian): u32 number of points n, then n points of a u32
// time in milliseconds and a 32-bit float value.
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::tools {

class SignalTableWriter {
 public:
  SignalTableWriter& Point(uint32_t time_ms, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    points_.push_back({time_ms, bits});
    return *this;
  }
  // With `count` the point count as written, for tables that claim more
  // points than they hold.
  std::vector<uint8_t> Bytes() const { return Bytes(static_cast<uint32_t>(points_.size())); }
  std::vector<uint8_t> Bytes(uint32_t count) const {
    std::vector<uint8_t> out;
    Put32(out, count);
    for (const auto& [time, bits] : points_) {
      Put32(out, time);
      Put32(out, bits);
    }
    return out;
  }

 private:
  static void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  struct PointBits {
    uint32_t time;
    uint32_t bits;
  };
  std::vector<PointBits> points_;
};

}  // namespace velmora::tools
