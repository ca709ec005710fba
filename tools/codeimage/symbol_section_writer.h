#pragma once
// Test support: the bytes of a symbol section and of a type-text pool, laid out
// as the workbench writes them, for CodeImageBuilder::SetSymbolSection and
// SetTypeTexts. Like the builder it shares no code with the engine's reader.
//
// Section header (16 bytes): u16 offset of the first record from the section
// start, u16 capacity, u16 number of records, u16 section flags (0x200: the
// records carry a property record), u32 layout signature, u16 not read, u16
// marker 0x8000.
//
// Record: u16 size, u16 type code, u16 variable index, u16 element count, u16
// STRING maximum length, u16 offset of the extra blocks, u16 second key, u16
// flags; the NUL-terminated name at 16 (flag 0x0001); then at the extra offset,
// each only when its flag is set: the complex-variable block (0x0100: u32
// raw-area offset, u32 type-text offset), the 16-byte short text (0x0008), the
// trailing block (0x0004) up to the record's end. Flag 0x0002 indexes the
// second key.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tools {

struct SymbolDesc {
  uint16_t type_code = 2;
  uint16_t index = 0;
  uint16_t element_count = 1;
  uint16_t string_length = 0;
  uint16_t key = 0;
  bool key_indexed = false;                          // flag 0x0002
  std::optional<std::string> name;                   // flag 0x0001
  std::optional<std::array<uint32_t, 2>> complex;    // flag 0x0100: raw-area offset, type-text offset
  std::optional<std::array<uint8_t, 16>> short_text;  // flag 0x0008
  std::optional<std::vector<uint8_t>> trailing;      // flag 0x0004
  std::optional<bool> properties;                    // flag 0x0200; unset: as the section
  uint16_t other_flags = 0;                          // passed on as they are
};

class SymbolSectionWriter {
 public:
  // Section flag 0x200: every record carries a property record unless its
  // SymbolDesc says otherwise.
  SymbolSectionWriter& SetProperties(bool on) {
    properties_ = on;
    return *this;
  }
  SymbolSectionWriter& SetSignature(uint32_t signature) {
    signature_ = signature;
    return *this;
  }
  // Default: the number of records added.
  SymbolSectionWriter& SetCapacity(uint16_t capacity) {
    capacity_ = capacity;
    return *this;
  }
  // Default: the number of records added (for sections that lie about it).
  SymbolSectionWriter& SetCount(uint16_t count) {
    count_ = count;
    return *this;
  }
  SymbolSectionWriter& Add(SymbolDesc symbol) {
    symbols_.push_back(std::move(symbol));
    return *this;
  }

  // The section, with the records packed behind the header and a size-0 word
  // after the last. `record_offsets` receives each record's offset from the
  // section start.
  std::vector<uint8_t> Bytes(std::vector<uint32_t>* record_offsets = nullptr) const {
    // Sized once and written in place: a section grown record by record
    // leads GCC 12 at -O2 and above to warn (wrongly) of a copy past the
    // header in the vector's growth.
    std::vector<std::vector<uint8_t>> records;
    size_t size = kHeaderSize + 2;
    for (const SymbolDesc& symbol : symbols_) {
      records.push_back(Record(symbol));
      size += records.back().size();
    }
    std::vector<uint8_t> out(size, 0);
    const auto count = static_cast<uint16_t>(symbols_.size());
    Put16(out, 0, kHeaderSize);
    Put16(out, 2, capacity_.value_or(count));
    Put16(out, 4, count_.value_or(count));
    Put16(out, 6, properties_ ? 0x0200 : 0);
    Put32(out, 8, signature_);
    Put16(out, 14, 0x8000);
    if (record_offsets != nullptr) record_offsets->clear();
    size_t at = kHeaderSize;
    for (const std::vector<uint8_t>& record : records) {
      if (record_offsets != nullptr) record_offsets->push_back(static_cast<uint32_t>(at));
      std::copy(record.begin(), record.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += record.size();
    }
    return out;  // the last two bytes, still 0, are the size-0 word
  }

 private:
  static constexpr uint16_t kHeaderSize = 16;

  std::vector<uint8_t> Record(const SymbolDesc& symbol) const {
    std::vector<uint8_t> r(16, 0);
    uint16_t flags = symbol.other_flags;
    if (symbol.name) {
      flags |= 0x0001;
      for (char c : *symbol.name) r.push_back(static_cast<uint8_t>(c));
      r.push_back(0);
    }
    const auto extra = static_cast<uint16_t>(r.size());
    if (symbol.key_indexed) flags |= 0x0002;
    if (symbol.complex) {
      flags |= 0x0100;
      Append32(r, (*symbol.complex)[0]);
      Append32(r, (*symbol.complex)[1]);
    }
    if (symbol.short_text) {
      flags |= 0x0008;
      r.insert(r.end(), symbol.short_text->begin(), symbol.short_text->end());
    }
    if (symbol.trailing) {
      flags |= 0x0004;
      r.insert(r.end(), symbol.trailing->begin(), symbol.trailing->end());
    }
    if (symbol.properties.value_or(properties_)) flags |= 0x0200;
    Put16(r, 0, static_cast<uint16_t>(r.size()));
    Put16(r, 2, symbol.type_code);
    Put16(r, 4, symbol.index);
    Put16(r, 6, symbol.element_count);
    Put16(r, 8, symbol.string_length);
    Put16(r, 10, extra);
    Put16(r, 12, symbol.key);
    Put16(r, 14, flags);
    return r;
  }

  static void Put16(std::vector<uint8_t>& v, size_t at, uint16_t value) {
    v[at] = static_cast<uint8_t>(value);
    v[at + 1] = static_cast<uint8_t>(value >> 8);
  }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    Put16(v, at, static_cast<uint16_t>(value));
    Put16(v, at + 2, static_cast<uint16_t>(value >> 16));
  }
  static void Append32(std::vector<uint8_t>& v, uint32_t value) {
    v.resize(v.size() + 4);
    Put32(v, v.size() - 4, value);
  }

  bool properties_ = false;
  uint32_t signature_ = 0;
  std::optional<uint16_t> capacity_;
  std::optional<uint16_t> count_;
  std::vector<SymbolDesc> symbols_;
};

// The type-text pool of complex variables: each entry a NUL-terminated type
// name ("DINT[3,4]", or a structure's name) followed by its descriptor bytes.
class TypeTextPool {
 public:
  // The entry's offset from the pool start.
  uint32_t Add(const std::string& name, const std::vector<uint8_t>& descriptor = {}) {
    const auto offset = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    bytes_.push_back(0);
    bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
    return offset;
  }
  // Bytes that are no entry of their own (a structure's member list); their offset.
  uint32_t AddBytes(const std::vector<uint8_t>& bytes) {
    const auto offset = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return offset;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace velmora::tools
