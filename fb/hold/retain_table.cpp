/*
 * Keeps a list of the keyed records that lie in the upper half of a retain memory. Load rebuilds
 * the list by walking the headers from M / 2, Add appends a record to the list and its header to
 * the memory, and Format clears both. The list stays in address order, so End needs only the last
 * record to find where the next one goes. Load and Format destroy the records, so a pointer from
 * Find or Add must not be held across them.
 */
#include "hold/retain_table.h"

#include <algorithm>

#include "foundation/byte_order.h"

namespace velmora::fb {

void RetainTable::Load() {
  records_.clear();
  const uint32_t m = memory_.Size();
  start_ = m / 2;
  uint32_t address = start_;
  while (m - address >= kRetainHeaderSize) {
    uint8_t header[kRetainHeaderSize];
    memory_.Read(address, header, sizeof header);
    const uint16_t key = LoadU16(header);
    const uint16_t size = LoadU16(header + 2);
    if (key == 0) break;
    const uint32_t data = address + kRetainHeaderSize;
    // The loop saw room for a whole header, so data is at most m and this subtraction cannot wrap.
    if (size > m - data) break;  // a damaged store: the record would reach past the memory
    auto record = std::make_unique<RetainRecord>();
    record->key = key;
    record->size = size;
    record->data_address = data;
    record->buffer.resize(size);
    if (size != 0) memory_.Read(data, record->buffer.data(), size);
    records_.push_back(std::move(record));
    address = data + size;
  }
}

RetainRecord* RetainTable::Find(uint16_t key) {
  if (key == 0) return nullptr;
  for (const auto& record : records_) {
    if (record->key == key) return record.get();
  }
  return nullptr;
}

uint32_t RetainTable::End() const {
  if (records_.empty()) return start_;
  const RetainRecord& last = *records_.back();
  return last.data_address + last.size;
}

RetainRecord* RetainTable::Add(uint16_t key, uint16_t size) {
  if (key == 0) return nullptr;
  const uint32_t m = memory_.Size();
  // On a table that was never loaded start_ is still 0, and the first header would land in the
  // lower half.
  if (records_.empty()) start_ = m / 2;
  const uint32_t end = End();
  if (end > m || uint32_t{size} + kRetainHeaderSize >= m - end) return nullptr;
  uint8_t header[kRetainHeaderSize];
  StoreU16(header, key);
  StoreU16(header + 2, size);
  memory_.Write(end, header, sizeof header);
  auto record = std::make_unique<RetainRecord>();
  record->key = key;
  record->size = size;
  record->data_address = end + kRetainHeaderSize;
  record->buffer.assign(size, 0);
  records_.push_back(std::move(record));
  return records_.back().get();
}

void RetainTable::Format() {
  records_.clear();
  const uint32_t m = memory_.Size();
  start_ = m / 2;
  static constexpr uint8_t kZeros[4096] = {};
  for (uint32_t done = 0; done < m / 2;) {
    // With M = 10000 the half of 5000 bytes goes out as 4096 and then 904.
    const uint32_t chunk = std::min<uint32_t>(sizeof kZeros, m / 2 - done);
    memory_.Write(start_ + done, kZeros, chunk);
    done += chunk;
  }
}

}  // namespace velmora::fb
