#pragma once
// Test support: the application a monitoring workbench watches (tests, the
// fuzz target and the benchmark of the monitoring requests). It has a value
// in every table, named symbols, a pointer table, an SFC step, a raw
// data area with a structure variable in it and two programs: the first cycle's program starts the signal
// recorder at once on three BOOLs and activates the step; every cycle
// toggles signal A, counts DINT 1 and advances the step's time.
#include <cstdint>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "codeimage/type_text_writer.h"
#include "vmasm/vm_assembler.h"

namespace velmora::tools::monitor {

constexpr uint32_t kStamp = 0x5EED4D4F;
constexpr uint32_t kKey = 0x4D4F4E31;  // the application key of the connection check

// 8-bit table: the recorder's signals (A toggles, B stays FALSE, C is set
// TRUE by the first cycle) and a USINT.
constexpr uint16_t kSignalA = 1, kSignalB = 2, kSignalC = 3, kByte = 5;
constexpr uint8_t kByteValue = 0xAB;
// 16-bit table.
constexpr uint16_t kWord = 1, kQueuedWord = 2;
constexpr uint16_t kWordValue = 0x1234;
// 32-bit table: the cycle counter, a constant and the 1 it adds.
constexpr uint16_t kCounter = 1, kDword = 2, kOne = 3;
constexpr uint32_t kDwordValue = 0x89ABCDEF;
// 64-bit, TIME and STRING tables.
constexpr uint16_t kLword = 1, kTime = 1, kText = 1;
constexpr uint64_t kLwordValue = 0x0102030405060708ull;
constexpr uint32_t kTimeValue = 5000;
constexpr uint8_t kTextMax = 10;
constexpr const char* kTextValue = "hello";
// Pointer-table entries 1 to 6 name the byte, the word, the dword, the
// lword, the TIME and the STRING above.
constexpr uint16_t kPointerByte = 1, kPointerString = 6;
// The step the first cycle activates; every cycle advances its time.
constexpr uint16_t kStep = 1;
// Raw data area: a UINT at 8, a UDINT at 16, a STRING[8] "abc" at 32, and
// at 60 a STRING head whose maximum (40) would reach past the area.
constexpr uint32_t kRawWord = 8, kRawDword = 16, kRawText = 32, kRawBadText = 60;
// The structure variable Rec at 20 of the raw area: Rec.Speed DINT at 0,
// Rec.On BOOL at 4.
constexpr uint32_t kRec = 20, kRecOn = kRec + 4;

inline SymbolDesc Named(uint16_t type_code, uint16_t index, const char* name, uint16_t string_length = 0) {
  SymbolDesc desc;
  desc.type_code = type_code;
  desc.index = index;
  desc.string_length = string_length;
  desc.name = name;
  return desc;
}

inline CodeImageBuilder MonitorApp() {
  TypeTextPool types;
  const uint32_t dint = types.Add("DINT", ElementaryType(2));
  const uint32_t boolean = types.Add("BOOL", ElementaryType(1));
  SymbolDesc rec;
  rec.type_code = 127;
  rec.name = "Rec";
  rec.complex = std::array<uint32_t, 2>{kRec, AddStruct(types, "RECORD", {{"Speed", dint, 0}, {"On", boolean, 4}})};
  CodeImageBuilder b;
  b.SetName("Monitor").SetCodeStamp(kStamp).SetPeriodUs(10000);
  b.SetExtensionLevel(25).SetExtensionWord(1, kKey);
  b.SetSymbolSection(SymbolSectionWriter()
                         .Add(Named(2, kCounter, "Counter"))
                         .Add(Named(11, kWord, "Word"))
                         .Add(Named(5, kText, "Text", kTextMax))
                         .Add(Named(1, kSignalA, "SignalA"))
                         .Add(Named(4, kTime, "T"))
                         .Add(rec)
                         .Bytes());
  b.SetSizing(ValueTable::k8Bit, 8, 8, 0).SetSizing(ValueTable::k16Bit, 4, 3, 0);
  b.SetSizing(ValueTable::k32Bit, 4, 4, 0).SetSizing(ValueTable::k64Bit, 2, 2, 0);
  b.SetSizing(ValueTable::kTime, 3, 2, 0).SetSizing(ValueTable::kString, 2, 2, 0);
  b.AddInitial8(kByte, kByteValue).AddInitial16(kWord, kWordValue);
  b.AddInitial32(kDword, kDwordValue).AddInitial32(kOne, 1);
  b.AddInitial64(kLword, kLwordValue).AddInitialTime(kTime, kTimeValue);
  b.AddStringSize(kTextMax).AddInitialString(kText, kTextValue);
  b.AddPointer(10, kByte).AddPointer(11, kWord).AddPointer(2, kDword);
  b.AddPointer(12, kLword).AddPointer(4, kTime).AddPointer(5, kText).SetPointerSizing(8, 7);
  b.SetSfcSteps(2).SetTransitions(2);
  b.SetRawArea(64, 64).SetTypeTexts(types.Bytes());
  b.AddRawInitial(kRawWord, {0x34, 0x12}).AddRawInitial(kRawDword, {0x78, 0x56, 0x34, 0x12});
  b.AddRawInitial(kRawText, {8, 3, 'a', 'b', 'c', 0}).AddRawInitial(kRawBadText, {40, 1});

  const uint16_t every_cycle = b.AddProgram(VmAssembler()
                                                .Op("NOT", {kSignalA, kSignalA})
                                                .Op("ADD.DINT", {kCounter, kCounter, kOne})
                                                .Op("STEPADV", {kStep, 1})
                                                .Op("END")
                                                .Bytes());
  // Recorder: configured and started at once, no period, no triggers, no
  // delays, signals A, B and C.
  const uint16_t first_cycle =
      b.AddProgram(VmAssembler()
                       .Op("SET", {kSignalC})
                       .Op("RECCFG", {0, 0x0003, int64_t{0}, 0, 0, 0, 0,
                                      std::vector<int64_t>{kSignalA, kSignalB, kSignalC}})
                       .Op("STEPSTATE", {kStep, 1})
                       .Op("END")
                       .Bytes());
  b.AddProgramList("@@C", {every_cycle});
  b.AddProgramList("@@B", {first_cycle});
  return b;
}

}  // namespace velmora::tools::monitor
