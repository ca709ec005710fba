// The retain block store read from a memory that holds anything: the walk
// stays inside the memory, the records it finds lie one behind the other in
// the upper half, and a record added behind them fits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hold/retain_table.h"

namespace {

class FuzzMemory final : public velmora::fb::RetainMemory {
 public:
  explicit FuzzMemory(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  uint32_t Size() override { return static_cast<uint32_t>(bytes.size()); }
  void Read(uint32_t address, void* buffer, uint32_t length) override {
    if (uint64_t{address} + length > bytes.size()) std::abort();
    std::memcpy(buffer, bytes.data() + address, length);
  }
  void Write(uint32_t address, const void* buffer, uint32_t length) override {
    if (uint64_t{address} + length > bytes.size()) std::abort();
    std::memcpy(bytes.data() + address, buffer, length);
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose the key and size of a record to add; the rest is the memory.
  uint16_t add_key = 1;
  uint16_t add_size = 0;
  if (size >= 4) {
    std::memcpy(&add_key, data, 2);
    std::memcpy(&add_size, data + 2, 2);
    data += 4;
    size -= 4;
  }
  FuzzMemory memory(std::vector<uint8_t>(data, data + size));
  velmora::fb::RetainTable table(memory);
  table.Load();
  const uint32_t m = memory.Size();
  uint32_t expected = m / 2;
  for (size_t i = 0; i < table.count(); ++i) {
    const velmora::fb::RetainRecord& r = table.at(i);
    if (r.key == 0 || r.data_address != expected + 4 || uint64_t{r.data_address} + r.size > m ||
        r.buffer.size() != r.size) {
      std::abort();
    }
    expected = r.data_address + r.size;
  }
  if (const velmora::fb::RetainRecord* added = table.Add(add_key, add_size)) {
    if (added->data_address != expected + 4 || uint64_t{added->data_address} + added->size >= m) std::abort();
    velmora::fb::RetainTable again(memory);
    again.Load();
    // Whatever the memory holds behind the new record may read as more records.
    if (again.count() < table.count() || again.at(table.count() - 1).key != add_key) std::abort();
  }
  return 0;
}
