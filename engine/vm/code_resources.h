#pragma once
// The constant resources a code image carries for the application: recipes
// (tables of values written into a set of variables one column at a time),
// numbered string tables (one per language, say) and signals (time and value
// points). Standard functions 158, 175, 176 and 177 call these on the cycle
// thread.
//
// Recipe tables (extension word 13): u16 not read, u16 number of recipes,
// then per recipe the u32 image offset of the recipe. Recipe: u16 rows, u16
// columns, then per row the u32 image offset of the row. Row: u16 TypeCode
// (bit 0x80: reached through the pointer table), u16 variable index (or
// pointer-table index), u32 raw-area offset (0: the typed variable of the
// index), then the values: column j at 8 + j x width, or for a STRING the
// (j+1)-th of the counted texts that follow one another.
//
// String table: u32 first id, u32 last id, then per id the u32 offset, from
// the table's start, of its counted text (0: no text).
//
// The image and the current-table word come from outside: every offset is
// resolved through the bounded code accessors, and a recipe, row or text that
// leaves the image is refused (0, the empty text) with nothing written.
#include <cstdint>

namespace velmora {

struct Vmdb;

// 1 when every row of the column was applied (rows of a locked typed
// variable or of a type outside the elementary set are left out); 0, with
// nothing written, for a negative or missing recipe or column, an image
// without recipes, or a recipe that leaves the image.
int ApplyRecipeColumn(Vmdb* vmdb, int32_t recipe, int32_t column);

// Makes table `number` (from 1) the current one; 0 when it does not exist,
// and the current table stays.
int SelectStringTable(Vmdb* vmdb, uint32_t number);

// Text `id` of the current table into the STRING variable, cut to its
// maximum; the empty text when there is no current table, no such id, or the
// text lies outside the image.
void LoadTableString(Vmdb* vmdb, uint16_t string_index, uint32_t id);

// The signal's value at the TIME variable's value (milliseconds); 0.0 when
// the block library finds no such signal or one of fewer than two points.
float ReadSignalValue(Vmdb* vmdb, int32_t signal, uint16_t time_index);

}  // namespace velmora
