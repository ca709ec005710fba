#pragma once
// Test support: the consumer image the binding tests and fuzz targets bind
// their producers' values into.
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"

namespace velmora {

// Variables of the consumer image:
//   8-bit:  BOOL 1, USINT 2, SINT 3, BOOL 4, USINT 5
//   16-bit: INT 1, UINT 2
//   32-bit: DINT 1 to 4 (DINT 4 "Speed" has a property record), REAL 5, UDINT 6, DINT 7, 8
//   64-bit: LINT 1, LREAL 2
//   TIME 1; STRING 1 (at most 10 characters)
//   a DINT at raw offset 8; pointer entry 1 names DINT 3
inline tools::CodeImageBuilder ConsumerImage() {
  tools::SymbolSectionWriter symbols;
  tools::SymbolDesc speed;
  speed.type_code = kTypeDint;
  speed.index = 4;
  speed.name = "Speed";
  symbols.SetProperties(true).SetCapacity(4).Add(speed);
  tools::CodeImageBuilder b;
  b.SetSymbolSection(symbols.Bytes());
  b.SetSizing(tools::ValueTable::kTime, 2, 1, 0)
      .SetSizing(tools::ValueTable::k8Bit, 6, 5, 0)
      .SetSizing(tools::ValueTable::k16Bit, 3, 2, 0)
      .SetSizing(tools::ValueTable::k32Bit, 9, 8, 0)
      .SetSizing(tools::ValueTable::k64Bit, 3, 2, 0)
      .SetSizing(tools::ValueTable::kString, 2, 1, 0)
      .AddStringSize(10);
  b.AddPointer(kTypeDint, 3).SetPointerSizing(2, 2);
  b.SetExtensionLevel(25).SetRawArea(64, 32);
  return b;
}

}  // namespace velmora
