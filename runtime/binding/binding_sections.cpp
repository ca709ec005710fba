/*
 * Reads the producer and bound-variable sections as lists of variable-length records. A walker's
 * constructor asks CodeBindingConfig for the section start and sets end_ only when that succeeds,
 * so a null end_ makes Next report an empty list. Each successful Next fills a view and moves at_
 * past the record, and the counting functions run the same walkers. A producer view points into
 * the image instead of copying the host.
 */
#include "binding/binding_sections.h"

#include <cstring>

#include "foundation/byte_order.h"

namespace velmora {
namespace {

constexpr uint32_t kBoundFixedSize = 6;
constexpr uint8_t kBoundRawFlag = 0x80;

const uint8_t* ImageEnd(const CodeImage& image) { return image.data + image.size; }

}  // namespace

bool ReadProducerRecord(const uint8_t* at, const uint8_t* end, ProducerView* out) {
  if (at == nullptr || end - at < 2) return false;
  const uint16_t size = LoadU16(at);
  // A size of 0, the end mark, fails here too, since it is below the 10 fixed bytes.
  if (size < kProducerFixedSize || size > end - at) return false;
  out->record = at;
  out->size = size;
  out->port = LoadU16(at + 2);
  out->flags = LoadU16(at + 4);
  out->first = LoadU16(at + 6);
  out->count = LoadU16(at + 8);
  out->host = reinterpret_cast<const char*>(at + kProducerFixedSize);
  const size_t room = size - kProducerFixedSize;
  // Without a NUL the whole rest of the record is the host: size 22 leaves room 12, while a NUL at
  // offset 9 gives length 9.
  const void* nul = std::memchr(out->host, 0, room);
  out->host_length = static_cast<uint16_t>(nul != nullptr ? static_cast<const uint8_t*>(nul) - (at + kProducerFixedSize)
                                                           : room);
  return true;
}

ProducerWalker::ProducerWalker(const CodeImage& image) {
  if (CodeBindingConfig(image, &at_, nullptr)) end_ = ImageEnd(image);
}

bool ProducerWalker::Next(ProducerView* out) {
  if (end_ == nullptr || !ReadProducerRecord(at_, end_, out)) return false;
  at_ += out->size;
  return true;
}

BoundVariableWalker::BoundVariableWalker(const CodeImage& image) {
  if (CodeBindingConfig(image, nullptr, &at_)) end_ = ImageEnd(image);
}

bool BoundVariableWalker::Next(BoundView* out) {
  if (end_ == nullptr || at_ >= end_ || at_[0] == 0) return false;
  const bool raw = (at_[1] & kBoundRawFlag) != 0;
  // The raw flag alone decides the step: 6 bytes, or 10 with an offset.
  const uint32_t size = kBoundFixedSize + (raw ? 4 : 0);
  if (static_cast<uint64_t>(end_ - at_) < size) return false;
  out->type = at_[0];
  out->kind = at_[1] & 0x7F;
  out->raw = raw;
  out->index = LoadU16(at_ + 2);
  out->key = LoadU16(at_ + 4);
  out->raw_offset = raw ? LoadU32(at_ + 6) : 0;
  at_ += size;
  return true;
}

uint32_t CountProducerRecords(const CodeImage& image) {
  ProducerWalker walk(image);
  ProducerView view;
  uint32_t n = 0;
  while (n < kBindingRecordLimit && walk.Next(&view)) ++n;
  return n;
}

uint32_t CountBoundVariableRecords(const CodeImage& image) {
  BoundVariableWalker walk(image);
  BoundView view;
  uint32_t n = 0;
  while (n < kBindingRecordLimit && walk.Next(&view)) ++n;
  return n;
}

}  // namespace velmora
