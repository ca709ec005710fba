#pragma once
// "Remote": an application that does nothing but name the I/O driver
// `driver`, for tests of a runtime whose program directory lacks that
// driver's library (the application is then loaded and does not run).
#include <cstdint>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "vmasm/vm_assembler.h"

namespace velmora::testing_support {

inline std::vector<uint8_t> MissingDriverApplication(const char* driver) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Remote").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 4, 3, 0);
  b.AddProgram(tools::VmAssembler().Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  tools::IoConfigWriter io;
  io.Driver(driver).Root(1).Group().SubGroup().Channel(2, 1);
  return io.BuildInto(b.SetExtensionLevel(25));
}

}  // namespace velmora::testing_support
