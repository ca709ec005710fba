#pragma once
// Test support: an image whose symbols exercise every kind of variable path:
// scalars, plain arrays, a pointer variable, dotted names, and complex
// variables in the raw data area described by a type-text pool of every
// descriptor kind. The path tests, the path fuzz target and the path
// benchmark share it.
//
//   Pump1         DINT 12                   Levels   INT 1, 10 elements
//   Names         STRING 1, 2 elements (10) Label    STRING 3 (16)
//   TON1.Q        BOOL 3                    P        DINT by pointer (slot 1 -> DINT 5)
//   M             DINT[3,4]        raw 0x040
//   Rec           RECIPE           raw 0x100
//     .Speed DINT @0, .SpeedMax DINT @4, .Name STRING(80) @0x20,
//     .Steps STEP[3] @0x80, STEP = { .Temp REAL @0, .Limits INT[2,2] @4 } (12 bytes)
//   Pair          PAIR (kind 7)    raw 0x1C0: .A DINT @0, .B BOOL[2] @4
//   Long          LONG (kind 17)   raw 0x1D0: .X DINT[2,2] @0 (kind 13, member kind 16), .Y LREAL @16
//   A             AB (kind 15)     raw 0x1F0: .B DINT @0
//   a 255-character and a 256-character name, BOOL 4 and 5
#include <cstdint>
#include <string>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "codeimage/type_text_writer.h"

namespace velmora::tools {

struct PathSample {
  static constexpr uint32_t kRawAreaSize = 0x200;
  static constexpr uint16_t kPump1Index = 12;
  static constexpr uint16_t kLevelsIndex = 1;
  static constexpr uint16_t kLevelsCount = 10;
  static constexpr uint16_t kNamesIndex = 1;
  static constexpr uint16_t kLabelIndex = 3;
  static constexpr uint16_t kTonQIndex = 3;
  static constexpr uint16_t kPointerTarget = 5;  // DINT that pointer slot 1 names
  static constexpr uint32_t kM = 0x040;
  static constexpr uint32_t kRec = 0x100;
  static constexpr uint32_t kRecName = 0x120;
  static constexpr uint32_t kRecSteps = 0x180;
  static constexpr uint32_t kStepSize = 12;
  static constexpr uint32_t kPair = 0x1C0;
  static constexpr uint32_t kLong = 0x1D0;
  static constexpr uint32_t kAb = 0x1F0;
  static std::string Name255() { return LongName(255, '5'); }
  static std::string Name256() { return LongName(256, '6'); }
  // Written in place: GCC 12 at -O3 warns (wrongly) of an append to a
  // long string past the end of a short one.
  static std::string LongName(size_t length, char last) {
    std::string name(length, 'n');
    name.back() = last;
    return name;
  }

  // The type-text pool; `rec_text` receives the offset of RECIPE.
  static TypeTextPool Pool(uint32_t* m_text, uint32_t* rec_text, uint32_t* pair_text, uint32_t* long_text,
                           uint32_t* ab_text) {
    TypeTextPool pool;
    const uint32_t dint = pool.Add("DINT", ElementaryType(2));
    const uint32_t real = pool.Add("REAL", ElementaryType(3));
    const uint32_t string80 = pool.Add("STRING(80)", ElementaryType(5));
    const uint32_t int_ = pool.Add("INT", ElementaryType(11));
    const uint32_t bool_ = pool.Add("BOOL", ElementaryType(1));
    const uint32_t lreal = pool.Add("LREAL", ElementaryType(13));
    *m_text = pool.Add("DINT[3,4]", ArrayType(dint, 4, {3, 4}));
    const uint32_t limits = pool.Add("INT[2,2]", ArrayType(int_, 2, {2, 2}));
    const uint32_t step = AddStruct(pool, "STEP", {{"Temp", real, 0}, {"Limits", limits, 4}});
    const uint32_t steps = pool.Add("STEP[3]", ArrayType(step, kStepSize, {3}));
    // Speed and SpeedMax: one member name is the start of the other.
    *rec_text = AddStruct(pool, "RECIPE",
                          {{"Speed", dint, 0}, {"SpeedMax", dint, 4}, {"Name", string80, 0x20}, {"Steps", steps, 0x80}});
    const uint32_t bools = pool.Add("BOOL[2]", ArrayType(bool_, 1, {2}));
    *pair_text = AddStruct(pool, "PAIR", {{"A", dint, 0}, {"B", bools, 4}}, 7);
    const uint32_t square = pool.Add("DINT[2,2]", ArrayType(dint, 4, {2, 2}, true));
    *long_text = AddStruct(pool, "LONG", {{"X", square, 0, true}, {"Y", lreal, 16}}, 17);
    *ab_text = AddStruct(pool, "AB", {{"B", dint, 0, true}}, 15);
    return pool;
  }

  static SymbolDesc Var(uint16_t type, uint16_t index, std::string name, uint16_t count = 1) {
    SymbolDesc s;
    s.type_code = type;
    s.index = index;
    s.element_count = count;
    s.name = std::move(name);
    return s;
  }
  static SymbolDesc Complex(std::string name, uint32_t raw_offset, uint32_t type_text) {
    SymbolDesc s = Var(127, 0, std::move(name));
    s.complex = std::array<uint32_t, 2>{raw_offset, type_text};
    return s;
  }

  static CodeImageBuilder Builder() {
    uint32_t m = 0, rec = 0, pair = 0, long_ = 0, ab = 0;
    const TypeTextPool pool = Pool(&m, &rec, &pair, &long_, &ab);
    SymbolSectionWriter symbols;
    SymbolDesc names = Var(5, kNamesIndex, "Names", 2);
    names.string_length = 10;
    SymbolDesc label = Var(5, kLabelIndex, "Label");
    label.string_length = 16;
    symbols.Add(Var(2, kPump1Index, "Pump1"))
        .Add(Var(11, kLevelsIndex, "Levels", kLevelsCount))
        .Add(names)
        .Add(label)
        .Add(Var(1, kTonQIndex, "TON1.Q"))
        .Add(Var(0x82, 1, "P"))
        .Add(Complex("M", kM, m))
        .Add(Complex("Rec", kRec, rec))
        .Add(Complex("Pair", kPair, pair))
        .Add(Complex("Long", kLong, long_))
        .Add(Complex("A", kAb, ab))
        .Add(Var(1, 4, Name255()))
        .Add(Var(1, 5, Name256()));

    CodeImageBuilder b;
    b.SetName("Paths");
    b.SetSizing(ValueTable::k8Bit, 8, 6, 0).SetSizing(ValueTable::k16Bit, 12, 11, 0);
    b.SetSizing(ValueTable::k32Bit, 16, 13, 0).SetSizing(ValueTable::k64Bit, 2, 1, 0);
    b.SetSizing(ValueTable::kTime, 2, 1, 0).SetSizing(ValueTable::kString, 4, 3, 0);
    b.AddStringSize(10).AddStringSize(10).AddStringSize(16);
    b.SetPointerSizing(2, 1).AddPointer(2, kPointerTarget);
    b.SetSymbolSection(symbols.Bytes());
    b.SetExtensionLevel(20).SetRawArea(kRawAreaSize, kRawAreaSize).SetTypeTexts(pool.Bytes());
    b.AddRawInitial(kRecName, {80, 0, 0});  // the StringValue of Rec.Name: maximum 80, empty
    return b;
  }
};

}  // namespace velmora::tools
