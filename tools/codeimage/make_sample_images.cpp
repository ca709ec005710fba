// make_sample_images DIR: writes the sample code images (DIR/j8.cod and the
// variants) that scripts/run.sh shows and scripts/fuzz.sh seeds with.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "codeimage/sample_images.h"

// Builds the samples one after another and writes each to its own file, replacing a file of the
// same name. The first failure ends the run with 1, and files already written stay.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "make_sample_images: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  for (const auto& sample : velmora::tools::SampleImages()) {
    const std::vector<uint8_t> image = sample.builder.Build();
    const std::filesystem::path path = dir / sample.file_name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing flushes buffered bytes, so the test below also catches a write that fails late, as
    // on a full disk, besides a failed open.
    out.close();
    if (!out) {
      std::fprintf(stderr, "make_sample_images: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s (%zu bytes)\n", path.c_str(), image.size());
  }
  return 0;
}
