#pragma once
// Test support: the recipe section (extension word 13) and string tables
// (word 15) of a code image, laid out as the workbench writes them. Like the
// builder they share no code with the engine's reader.
//
// Recipe section: u16 0, u16 number of recipes, u32 image offset per recipe.
// Recipe: u16 rows, u16 columns, u32 image offset per row. Row: u16 type code
// (0x80: through the pointer table), u16 index, u32 raw-area offset, then the
// values of every column (a STRING's as counted texts one after another).
//
// String table: u32 first id, u32 last id, u32 offset per id from the table's
// start (0: no text), then the counted texts.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"

namespace velmora::tools {

namespace resource_detail {
inline void Append(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace resource_detail

struct RecipeRow {
  uint16_t type_code = 2;
  uint16_t index = 0;
  uint32_t raw_offset = 0;
  std::vector<std::vector<uint8_t>> values;  // per column: the value's bytes, or a STRING's characters

  template <class T>
  static RecipeRow Of(uint16_t type_code, uint16_t index, const std::vector<T>& columns, uint32_t raw_offset = 0) {
    RecipeRow row{type_code, index, raw_offset, {}};
    for (const T& v : columns) {
      std::vector<uint8_t> bytes(sizeof v);
      std::memcpy(bytes.data(), &v, sizeof v);
      row.values.push_back(bytes);
    }
    return row;
  }
  static RecipeRow Text(uint16_t index, const std::vector<std::string>& columns, uint16_t type_code = 5,
                        uint32_t raw_offset = 0) {
    RecipeRow row{type_code, index, raw_offset, {}};
    for (const std::string& s : columns) row.values.emplace_back(s.begin(), s.end());
    return row;
  }
};

class RecipeWriter {
 public:
  // Recipe k (from 0) in the order added; `columns` as the header states it.
  RecipeWriter& Add(std::vector<RecipeRow> rows, uint16_t columns) {
    recipes_.push_back({std::move(rows), columns});
    return *this;
  }

  // The section for an image that places it at `section_offset`.
  std::vector<uint8_t> Bytes(uint32_t section_offset) const {
    using resource_detail::Append;
    using resource_detail::Put32;
    std::vector<uint8_t> out;
    Append(out, 0, 2);
    Append(out, recipes_.size(), 2);
    out.resize(out.size() + 4 * recipes_.size());
    for (size_t k = 0; k < recipes_.size(); ++k) {
      const Recipe& recipe = recipes_[k];
      Put32(out, 4 + 4 * k, section_offset + static_cast<uint32_t>(out.size()));
      const size_t head = out.size();
      Append(out, recipe.rows.size(), 2);
      Append(out, recipe.columns, 2);
      out.resize(out.size() + 4 * recipe.rows.size());
      for (size_t r = 0; r < recipe.rows.size(); ++r) {
        const RecipeRow& row = recipe.rows[r];
        Put32(out, head + 4 + 4 * r, section_offset + static_cast<uint32_t>(out.size()));
        Append(out, row.type_code, 2);
        Append(out, row.index, 2);
        Append(out, row.raw_offset, 4);
        const bool text = (row.type_code & 0x7F) == 5;
        for (const std::vector<uint8_t>& v : row.values) {
          if (text) out.push_back(static_cast<uint8_t>(v.size()));
          out.insert(out.end(), v.begin(), v.end());
        }
      }
    }
    return out;
  }

 private:
  struct Recipe {
    std::vector<RecipeRow> rows;
    uint16_t columns;
  };
  std::vector<Recipe> recipes_;
};

// Puts the recipes into the builder as extension word 13 (level 12 or more).
// Their offsets count from the image's start, so the image is laid out once
// to learn where the section lands; the bytes keep their size, so it stays
// there. Call it after every other setter: a later change that moves the
// section (a program, a section before it) leaves the offsets pointing elsewhere.
inline void SetRecipes(CodeImageBuilder& builder, const RecipeWriter& recipes) {
  builder.SetExtensionSection(13, recipes.Bytes(0));
  CodeImageLayout layout;
  builder.Build(&layout);
  builder.SetExtensionSection(13, recipes.Bytes(layout.extension_words[13]));
}

// A string table of ids first .. first + texts - 1; an absent text has offset 0.
inline std::vector<uint8_t> StringTable(uint32_t first_id, const std::vector<std::optional<std::string>>& texts) {
  using resource_detail::Append;
  using resource_detail::Put32;
  std::vector<uint8_t> out;
  Append(out, first_id, 4);
  Append(out, first_id + static_cast<uint32_t>(texts.size()) - 1, 4);
  out.resize(out.size() + 4 * texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) continue;
    Put32(out, 8 + 4 * i, static_cast<uint32_t>(out.size()));
    out.push_back(static_cast<uint8_t>(texts[i]->size()));
    out.insert(out.end(), texts[i]->begin(), texts[i]->end());
  }
  return out;
}

}  // namespace velmora::tools
