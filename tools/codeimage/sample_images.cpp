/*
 * Builds a fixed set of in-memory application images, each pairing a file name with a configured
 * CodeImageBuilder. DemoApplication fills one builder with nearly every kind of section and takes
 * its symbols from DemoSymbols, whose type codes and indexes must match the value tables and
 * pointer entries set there. SampleImages returns that demo first, then variants: some begin with
 * a new demo builder and override a few settings, others begin with an empty builder and stress
 * one area.
 */
#include "codeimage/sample_images.h"
#include "codeimage/symbol_section_writer.h"

#include <bit>
#include <cstdint>

namespace velmora::tools {
namespace {

// Appends one 0 byte to the characters, so "sig" becomes four bytes.
std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> bytes(s.begin(), s.end());
  bytes.push_back(0);
  return bytes;
}

}  // namespace

// The variables a workbench would list for the demo; without a symbol
// section an application cannot start.
std::vector<uint8_t> DemoSymbols() {
  SymbolSectionWriter symbols;
  // Captures the writer by reference so that each call adds to the one whose bytes are returned.
  auto add = [&symbols](uint16_t type_code, uint16_t index, const char* name) {
    SymbolDesc symbol;
    symbol.type_code = type_code;
    symbol.index = index;
    symbol.name = name;
    symbols.Add(symbol);
  };
  add(1, 1, "Enable");
  add(2, 1, "Counter");
  add(3, 2, "Gain");
  add(4, 1, "Delay");
  add(5, 1, "Greeting");
  // With 0x80 set, the index is a pointer-table slot, not a variable: slot 1 leads to DINT 1, the
  // same variable as Counter.
  add(0x80 | 2, 1, "CounterRef");
  return symbols.SetCapacity(16).SetProperties(true).Bytes();
}

CodeImageBuilder DemoApplication() {
  CodeImageBuilder b;
  b.SetName("Demo")
      .SetPeriodUs(20000)
      .SetCodeStamp(0x20240611)
      .SetCompatibilityStamp(0x00010002)
      .SetChangeKeys(0x1111AAAA, 0x2222BBBB)
      .SetDescriptorWord16(0x10)
      .SetDescriptorWord34(2)
      .SetCallDepth(4);
  b.AddProgram({0x10, 0x00, 0x01, 0x00, 0x20, 0x00, 0xFF}, 0, 0x100);
  b.AddProgram({0x30, 0x00, 0xFF}, 1, 0x200);
  b.AddProgramList("@@B", {1});
  // Slots number from 1 in call order: slot 1 names DINT 1, slot 2 STRING 1. Swapping the calls
  // would make CounterRef point at the string.
  b.AddPointer(2, 1).AddPointer(5, 1);
  b.AddCustomFunction("SCALE");
  b.AddFbClass(3, 1, "TON").AddFbClass(9, 0, "CTU");
  b.AddFbInstance(3, 0x0300, 1).SetFbInstanceDataSize(64);

  b.SetSizing(ValueTable::k8Bit, 20, 4, 2)
      .SetSizing(ValueTable::k16Bit, 10, 2, 1)
      .SetSizing(ValueTable::k32Bit, 10, 3, 1)
      .SetSizing(ValueTable::k64Bit, 5, 2, 0)
      .SetSizing(ValueTable::kTime, 6, 2, 0)
      .SetSizing(ValueTable::kString, 5, 2, 1)
      .SetTimers(2)
      .SetSfcSteps(3)
      .SetTransitions(4)
      .SetPointerSizing(4, 2)
      .SetStringAreaMinimum(16);
  b.AddInitial8(1, 1).AddInitial8(2, 0x7F);
  b.AddInitial16(1, 1000);
  // DINT and REAL share this table, so Gain takes entry 2 beside Counter's entry 1. The bit_cast
  // stores the float's pattern, 0x3FC00000; a plain conversion would store 1.
  b.AddInitial32(1, 123456).AddInitial32(2, std::bit_cast<uint32_t>(1.5f));
  b.AddInitial64(1, 0x0102030405060708ull);
  b.AddInitialTime(1, 5000);
  b.AddInitialString(1, "Hello").AddInitialString(2, "Velm");
  // Sizes go to strings in call order: 20 for "Hello", 10 for "Velm".
  b.AddStringSize(20).AddStringSize(10);
  b.SetRetainRange(ValueTable::k8Bit, 2, 1).SetRetainSignature(0xC0DE0001);
  b.SetSymbolSection(DemoSymbols());

  b.SetExtensionLevel(25)
      .SetExtensionWord(1, 0x4A38)
      .SetExtensionWord(8, 77)
      .SetRawArea(64, 16)
      .AddRawInitial(0, {1, 2, 3, 4})
      .AddRawInitial(8, {0xAA, 0xBB, 0xCC})
      .SetTypeTexts(Text("REAL[3]"))
      .AddStringTable(Text("Start\tStop"))
      .AddStringTable(Text("Start\tHalt"))
      .AddSignalTable({0, 1, 2, 3})
      .SetHeapSize(4096)
      .SetProgramCapacityWord(8)
      .SetExtensionWord(12, 1)
      .SetExtensionWord(21, 3)
      .SetInitParameters({"P=1"})
      .SetProducerWords({7});
  return b;
}

std::vector<SampleImage> SampleImages() {
  std::vector<SampleImage> images;
  images.push_back({"j8.cod", DemoApplication()});
  // No setter runs here. Like the other images not derived from the demo, it gets no
  // SetSymbolSection call, which an application needs to start.
  images.push_back({"minimal.cod", CodeImageBuilder()});

  CodeImageBuilder level13;
  level13.SetName("Level13").SetExtensionLevel(13).SetExtensionWord(1, 5).AddStringSize(8).SetSizing(
      ValueTable::kString, 1, 1, 0);
  level13.AddInitialString(1, "abc");
  images.push_back({"level13.cod", level13});

  // Each DemoApplication call returns a separate builder, so these overrides leave j8.cod
  // unchanged.
  CodeImageBuilder level16 = DemoApplication();
  level16.SetName("Level16").SetExtensionLevel(16).SetHeapSize(-1);
  images.push_back({"level16.cod", level16});

  CodeImageBuilder level19 = DemoApplication();
  level19.SetName("Level19").SetExtensionLevel(19);
  images.push_back({"level19.cod", level19});

  CodeImageBuilder strings;
  strings.SetName("Strings").SetExtensionLevel(14).SetSizing(ValueTable::kString, 4, 3, 0);
  // Each text below exactly fills its size: 1, 255 and 2 characters.
  strings.AddStringSize(1).AddStringSize(255).AddStringSize(2);
  strings.AddInitialString(1, "x").AddInitialString(2, std::string(255, 'y')).AddInitialString(3, "zz");
  strings.AddStringTable(Text("one")).AddStringTable(Text("two")).AddStringTable(Text("three"));
  strings.AddSignalTable(Text("sig"));
  images.push_back({"strings.cod", strings});

  CodeImageBuilder raw;
  raw.SetName("Raw").SetExtensionLevel(7).SetRawArea(32, 32);
  // The two blocks meet at offset 16 and together cover all 32 bytes.
  raw.AddRawInitial(0, std::vector<uint8_t>(16, 0x5A)).AddRawInitial(16, std::vector<uint8_t>(16, 0xA5));
  raw.SetRetainRawBlock(8, 24);
  images.push_back({"raw.cod", raw});

  CodeImageBuilder programs;
  programs.SetName("Programs").SetCallDepth(0);
  for (int i = 0; i < 6; ++i) programs.AddProgram({static_cast<uint8_t>(i), 0xFF}, static_cast<uint16_t>(i % 2));
  // Names run from "@@A" to "@@H". The letter is wrapped in a std::string because adding a char to
  // the literal would be pointer arithmetic.
  for (int i = 0; i < 8; ++i) programs.AddProgramList("@@" + std::string(1, static_cast<char>('A' + i)), {1, 2});
  images.push_back({"programs.cod", programs});
  return images;
}

}  // namespace velmora::tools
