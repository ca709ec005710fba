#pragma once
// Test support: the descriptors of a type-text pool (TypeTextPool), as the
// workbench writes them behind each type name. All numbers little-endian and
// unaligned; every offset counts from the pool's first byte.
//
//   kind 1           elementary: u8 type code
//   kind 2, 3, 4     array of 1-3 dimensions: u16 element type text, u32
//                    element size, u32 count per dimension
//   kind 12, 13, 14  the same with a u32 element type text
//   kind 5, 7        structure: u16 member count, u16 member list
//   kind 15, 17      structure: u16 member count, u32 member list
// Member list: per member its name, NUL, kind 6 (u16 type text, u32 byte
// offset) or kind 16 (u32 type text, u32 byte offset).
#include <cstdint>
#include <string>
#include <vector>

#include "codeimage/symbol_section_writer.h"

namespace velmora::tools {

namespace type_text_detail {
inline void Append(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
}  // namespace type_text_detail

inline std::vector<uint8_t> ElementaryType(uint8_t type_code) { return {1, type_code}; }

// One to three dimensions (more or fewer make a kind byte no reader knows,
// which hostile-pool tests may want).
inline std::vector<uint8_t> ArrayType(uint32_t element_text, uint32_t element_size,
                                      const std::vector<uint32_t>& counts, bool long_offsets = false) {
  using type_text_detail::Append;
  const auto dims = static_cast<uint8_t>(counts.size());
  std::vector<uint8_t> out{static_cast<uint8_t>((long_offsets ? 11 : 1) + dims)};
  Append(out, element_text, long_offsets ? 4 : 2);
  Append(out, element_size, 4);
  for (uint32_t count : counts) Append(out, count, 4);
  return out;
}

struct MemberDesc {
  std::string name;
  uint32_t type_text = 0;
  uint32_t offset = 0;
  bool long_member = false;  // kind 16
};

inline std::vector<uint8_t> MemberList(const std::vector<MemberDesc>& members) {
  using type_text_detail::Append;
  std::vector<uint8_t> out;
  for (const MemberDesc& m : members) {
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.push_back(0);
    out.push_back(m.long_member ? 16 : 6);
    Append(out, m.type_text, m.long_member ? 4 : 2);
    Append(out, m.offset, 4);
  }
  return out;
}

// Kinds 5 and 7 take a u16 list offset, 15 and 17 a u32 one.
inline std::vector<uint8_t> StructType(uint16_t count, uint32_t member_list, uint8_t kind = 5) {
  using type_text_detail::Append;
  std::vector<uint8_t> out{kind};
  Append(out, count, 2);
  Append(out, member_list, kind >= 15 ? 4 : 2);
  return out;
}

// A structure entry with its member list in front of it; the entry's offset.
inline uint32_t AddStruct(TypeTextPool& pool, const std::string& name, const std::vector<MemberDesc>& members,
                          uint8_t kind = 5) {
  const uint32_t list = pool.AddBytes(MemberList(members));
  return pool.Add(name, StructType(static_cast<uint16_t>(members.size()), list, kind));
}

}  // namespace velmora::tools
