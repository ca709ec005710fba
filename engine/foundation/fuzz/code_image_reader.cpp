// Fuzz target of the code image reader: any byte string, as it might arrive on
// the download port, goes through the structural check and every accessor and
// list walker. The input is copied into an exactly-sized heap block so that
// AddressSanitizer catches a read even one byte past the image. An image that
// the check accepts must also read cleanly everywhere.
#include <cstddef>
#include <cstdint>

#include "../tests/code_image_exercise.h"

// Keeps the reads from being optimised away.
volatile uint32_t code_image_reader_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const velmora::testing::ExactImage image(data, size);
  code_image_reader_sink = velmora::testing::ExerciseCodeImage(image.view());
  if (velmora::CheckCodeImage(image.view()) == velmora::CodeImageFault::kNone &&
      !velmora::testing::ValidImageReadsCleanly(image.view())) {
    __builtin_trap();
  }
  return 0;
}
