// The reason a refused code file is given: the header of a file that fails
// its CRC is read to say why, whatever bytes a download or a copy left in
// the file. The CRC trailer is made to match now and then, so that a valid
// image is judged too.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/code_crc.h"
#include "vm/code_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  // The first byte chooses whether the trailer is the bytes' own CRC.
  std::vector<uint8_t> image(data + 1, data + size);
  if ((data[0] & 1) != 0 && image.size() >= 4) {
    const uint32_t crc = velmora::CodeCrc(image.data(), static_cast<uint32_t>(image.size() - 4));
    for (int i = 0; i < 4; ++i) image[image.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  const std::string why = velmora::CodeCheckFailure(image.data(), static_cast<uint32_t>(image.size()));
  if (velmora::CodeCrcValid(image.data(), static_cast<uint32_t>(image.size())) != why.empty()) __builtin_trap();
  return 0;
}
