#pragma once
// What the binding fuzz targets share: the binding services installed, trace
// texts dropped, and a consumer VMDB built from an image as a cold start
// builds it.
#include <cstdint>
#include <memory>
#include <vector>

#include "binding/binding.h"
#include "binding/binding_services.h"
#include "binding/tests/binding_consumer_image.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/tests/built_vmdb.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"

namespace velmora::fuzz {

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
