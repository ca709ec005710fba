#pragma once
// The keyed record store of the retain block library, kept in the upper half
// of a retain memory of M bytes: from M / 2 a sequence of records, each a
// little-endian header (u16 key, u16 size) followed by `size` data bytes; a
// key of 0 ends the store. Records are only ever appended, and a format zeroes
// the whole upper half.
//
// The memory is outside input (it survives restarts and can be imported), so
// the walk never trusts it: a header or a record that would reach past M ends
// the table there.
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::fb {

// The memory the store lives in.
class RetainMemory {
 public:
  virtual ~RetainMemory() = default;
  virtual uint32_t Size() = 0;
  // Reads and writes of ranges inside [0, Size()).
  virtual void Read(uint32_t address, void* buffer, uint32_t length) = 0;
  virtual void Write(uint32_t address, const void* buffer, uint32_t length) = 0;
};

constexpr uint32_t kRetainHeaderSize = 4;

struct RetainRecord {
  uint16_t key = 0;
  uint16_t size = 0;
  uint32_t data_address = 0;  // header address + 4
  uint8_t loaded = 0;         // 1 once buffer and variable agree in this run
  std::vector<uint8_t> buffer;
};

class RetainTable {
 public:
  explicit RetainTable(RetainMemory& memory) : memory_(memory) {}

  // Empties the table and reads every record of the store.
  void Load();
  // The first record with the key; null for key 0 or none.
  RetainRecord* Find(uint16_t key);
  // Appends a record behind the last one and writes its header; its data
  // bytes are left as the memory holds them. Null for key 0 or when
  // size + 4 is not below M minus the store's end.
  RetainRecord* Add(uint16_t key, uint16_t size);
  void Clear() { records_.clear(); }
  // Zeroes the upper half of the memory and empties the table.
  void Format();

  size_t count() const { return records_.size(); }
  const RetainRecord& at(size_t i) const { return *records_[i]; }
  RetainMemory& memory() { return memory_; }

 private:
  // Where the next record's header goes.
  uint32_t End() const;

  RetainMemory& memory_;
  uint32_t start_ = 0;  // M / 2 when last loaded or added to
  // Owned one by one, so that a record found stays where it is while others are added.
  std::vector<std::unique_ptr<RetainRecord>> records_;
};

}  // namespace velmora::fb
