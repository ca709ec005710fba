// Writes DIR/j8.cod: a small application that counts up once per 100 ms
// cycle, so that a new user sees the runtime start it and cycle.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "vmasm/vm_assembler.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  using namespace velmora::tools;
  CodeImageBuilder b;
  SymbolSectionWriter symbols;
  SymbolDesc counter;
  counter.type_code = 2;
  counter.index = 1;
  counter.name = "Counter";
  symbols.Add(counter);
  b.SetSymbolSection(symbols.SetCapacity(8).Bytes());
  b.SetName("Demo").SetPeriodUs(100000);
  b.SetSizing(ValueTable::kTime, 1, 0, 0).SetSizing(ValueTable::k32Bit, 4, 2, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  const std::vector<uint8_t> image = b.Build();
  const std::string path = std::string(argv[1]) + "/j8.cod";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("%s (%zu bytes)\n", path.c_str(), image.size());
  return 0;
}
