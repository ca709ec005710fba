#pragma once
// The two binding sections of a code image, read record by record. The image
// is outside input: every walk stays within the image and within each
// record's own size, and a record that would leave either ends the walk.
//
// Producer section (little-endian, back to back, a record size of 0 ends it):
//   u16 record size, u16 event port, u16 flags, u16 first bound variable,
//   u16 count of bound variables, host name or dotted address (NUL-terminated)
// Bound-variable section (a type byte of 0 ends it):
//   u8 local TypeCode, u8 kind (0x80: a raw offset follows), u16 local index,
//   u16 remote key [, u32 raw offset]
#include <cstdint>

#include "foundation/code_image.h"

namespace velmora {

constexpr uint16_t kProducerFixedSize = 10;
constexpr uint32_t kHostTextLimit = 255;

struct ProducerView {
  const uint8_t* record = nullptr;
  uint16_t size = 0;
  uint16_t port = 0;
  uint16_t flags = 0;
  uint16_t first = 0;
  uint16_t count = 0;
  const char* host = nullptr;  // not terminated within the record when the
  uint16_t host_length = 0;    // record ends first: use host_length
};

struct BoundView {
  uint8_t type = 0;
  uint8_t kind = 0;  // bits 0-6
  bool raw = false;
  uint16_t index = 0;
  uint16_t key = 0;
  uint32_t raw_offset = 0;
};

// Reads one producer record at `at` that must lie before `end`; false at
// the end of the list or when the record does not fit.
bool ReadProducerRecord(const uint8_t* at, const uint8_t* end, ProducerView* out);

class ProducerWalker {
 public:
  explicit ProducerWalker(const CodeImage& image);
  bool Next(ProducerView* out);

 private:
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

class BoundVariableWalker {
 public:
  explicit BoundVariableWalker(const CodeImage& image);
  bool Next(BoundView* out);

 private:
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// Records a table can hold: the walks stop there.
constexpr uint32_t kBindingRecordLimit = 0xFFFF;

// Records of each section; both 0 unless both sections exist.
uint32_t CountProducerRecords(const CodeImage& image);
uint32_t CountBoundVariableRecords(const CodeImage& image);

}  // namespace velmora
