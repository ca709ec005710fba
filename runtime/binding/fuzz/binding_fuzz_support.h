#pragma once
// What the binding fuzz targets share: the binding services installed, trace
// texts dropped, and a consumer VMDB built from an image as a cold start
// builds it.
#include <cstdint>
#include <memory>
#include <vector>

#include "binding/binding.h"
#include "binding/binding_services.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/tests/built_vmdb.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"

namespace velmora::fuzz {

// Every value table, a STRING of at most 10, a raw area, pointer entry 1
// naming DINT 3 and a property record on DINT 4.
inline tools::CodeImageBuilder ConsumerImage() {
  tools::SymbolSectionWriter symbols;
  tools::SymbolSpec speed;
  speed.type_code = kTypeDint;
  speed.index = 4;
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

class BindingInstalled {
 public:
  BindingInstalled() {
    SetTraceOutput(nullptr);
    InstallNetworkServices(&services_);
  }

 private:
  BindingServices services_;
};

}  // namespace velmora::fuzz
