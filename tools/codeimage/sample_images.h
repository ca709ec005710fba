#pragma once
// The sample applications that make_sample_images writes: "j8.cod" (the demo
// application that scripts/run.sh shows) and variants with other extension
// levels and sections, which also seed the reader's fuzz target.
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"

namespace velmora::tools {

struct SampleImage {
  std::string file_name;
  CodeImageBuilder builder;
};

// "Demo": variables of every type with initial values, two programs, a
// program list, block and custom-function entries, extension level 25 with a
// raw area, type texts, string and signal tables.
CodeImageBuilder DemoApplication();

// j8.cod first, then the variants.
std::vector<SampleImage> SampleImages();

}  // namespace velmora::tools
